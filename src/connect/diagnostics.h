// Turns the error that ended a send or receive into a short explanation for the user, and
// tells whether it means the other side went away. Both classify by the full error text.
#pragma once

#include <string>

#include "core/error.h"

namespace drovelin {

// "" for no error; otherwise a short English explanation or the error's own text.
std::string FriendlyError(const Error& err);

// The short text a user reads first about a failed send or receive; the error's own text stays
// available as its details. `reached_peer`: a peer had connected; `relays`: relays were tried.
std::string FailureText(const Error& err, bool reached_peer, bool relays);

// True when the error means the peer disconnected, cancelled or stopped answering.
bool IsPeerDisconnect(const Error& err);

}  // namespace drovelin
