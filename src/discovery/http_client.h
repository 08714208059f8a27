// The few HTTP exchanges of discovery: one request to a peer's discovery endpoint.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace drovelin {

struct HttpReply {
  int status = 0;
  std::string body;
};

// POST with content type "application/json" to http://ip:port/path. `timeout` bounds the
// connection and each read and write. A transport failure is an error; any status is a reply.
Result<HttpReply> HttpPostJson(const std::string& ip, int port, const std::string& path,
                               const std::string& body, Duration timeout);
Result<HttpReply> HttpGet(const std::string& ip, int port, const std::string& path,
                          Duration timeout);

}  // namespace drovelin
