// The yardstick for the transfer benchmark: a plain copy of the same files over one TCP
// connection (path, size, bytes; nothing else), the way `tar | nc` would move them.
#pragma once

#include <string>
#include <vector>

#include "core/conn.h"

namespace drovelin::bench {

// Sends every regular file under `root` (paths relative to root's parent).
Error ReferenceSend(Conn& conn, const std::string& root);
// Writes what ReferenceSend sent under `out`; files of 4 MiB or more are flushed to disk,
// as the engine does.
Error ReferenceReceive(Conn& conn, const std::string& out);

}  // namespace drovelin::bench
