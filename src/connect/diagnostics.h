// Turns the error that ended a send or receive into a short explanation for the user, and
// tells whether it means the other side went away. Both classify by the full error text.
#pragma once

#include <string>

#include "core/error.h"

namespace drovelin {

// "" for no error; otherwise a short English explanation or the error's own text.
std::string FriendlyError(const Error& err);

// True when the error means the peer disconnected, cancelled or stopped answering.
bool IsPeerDisconnect(const Error& err);

}  // namespace drovelin
