/*
 * Carries out one HTTP request per call on a fresh connection and gathers the reply in memory. The
 * public calls only fill in the request; the shared exchange sets the timeouts, collects the body
 * and turns the outcome into an error or a reply.
 */
#include "discovery/http_client.h"

#include <httplib.h>

namespace drovelin {
namespace {

// No discovery message comes near this; a larger reply is refused rather than buffered.
constexpr size_t kMaxReplyBody = 256 * 1024;

Result<HttpReply> Exchange(const std::string& ip, int port, httplib::Request req,
                           Duration timeout) {
  httplib::Client cli(ip, port);
  cli.set_connection_timeout(timeout);
  cli.set_read_timeout(timeout);
  cli.set_write_timeout(timeout);
  cli.set_keep_alive(false);
  std::string body;
  bool tooLarge = false;
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    // The test comes before the append, so the buffer stays within the limit: a body of exactly
    // 262144 bytes passes, one byte more aborts the transfer.
    if (body.size() + len > kMaxReplyBody) {
      tooLarge = true;
      return false;
    }
    body.append(data, len);
    return true;
  };
  auto res = cli.send(req);
  // Tested before the result, because refusing a chunk also makes httplib report a failure, which
  // would hide the real reason.
  if (tooLarge) return Errorf("reply too large");
  if (!res) return Errorf("%s", httplib::to_string(res.error()).c_str());
  return HttpReply{res->status, std::move(body)};
}

}  // namespace

Result<HttpReply> HttpPostJson(const std::string& ip, int port, const std::string& path,
                               const std::string& body, Duration timeout) {
  httplib::Request req;
  req.method = "POST";
  req.path = path;
  req.body = body;
  req.set_header("Content-Type", "application/json");
  return Exchange(ip, port, std::move(req), timeout);
}

Result<HttpReply> HttpGet(const std::string& ip, int port, const std::string& path,
                          Duration timeout) {
  httplib::Request req;
  req.method = "GET";
  req.path = path;
  return Exchange(ip, port, std::move(req), timeout);
}

}  // namespace drovelin
