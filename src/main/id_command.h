// `drovelin id`: prints this device's ID, creating the certificate store on first use.
#pragma once

namespace drovelin {

int RunIdCommand();

}  // namespace drovelin
