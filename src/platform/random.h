// Secure random bytes from the operating system.
#pragma once

#include <cstddef>

namespace drovelin::platform {

// Fills `len` bytes; false only when the system source fails.
bool SecureRandom(void* buf, size_t len);

}  // namespace drovelin::platform
