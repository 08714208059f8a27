#include "shell/browser/browser_shell.h"

#include <httplib.h>

#include "core/strings.h"
#include "platform/random.h"
#include "shell/resources/resources.h"

namespace drovelin {
namespace {

constexpr const char* kTokenCookie = "drovelin_token";
constexpr const char* kTokenHeader = "X-Drovelin-Token";
constexpr auto kEventKeepAlive = seconds(15);

std::string RandomToken() {
  unsigned char bytes[16];
  while (!platform::SecureRandom(bytes, sizeof bytes)) {
  }
  std::string hex;
  for (unsigned char b : bytes) hex += Sprintf("%02x", b);
  return hex;
}

std::string CookieValue(const httplib::Request& req, const std::string& name) {
  for (const std::string& part : Split(req.get_header_value("Cookie"), ';')) {
    std::string kv = TrimSpace(part);
    if (HasPrefix(kv, name + "=")) return kv.substr(name.size() + 1);
  }
  return "";
}

// The page talks to the program through this object, whichever shell shows it.
std::string BridgeScript(const std::string& token) {
  return R"JS((() => {
  const token = ")JS" +
         token + R"JS(";
  const listeners = new Map();
  const source = new EventSource("/events");
  source.onmessage = (e) => {
    const msg = JSON.parse(e.data);
    for (const cb of listeners.get(msg.name) || []) {
      try { cb(msg.data); } catch (err) { console.error(err); }
    }
  };
  window.drovelin = {
    async call(method, ...args) {
      const res = await fetch("/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Drovelin-Token": token },
        body: JSON.stringify({ method, args }),
      });
      const body = await res.json();
      if (!body.ok) throw new Error(body.error);
      return body.result;
    },
    on(name, cb) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(cb);
      return () => listeners.set(name, listeners.get(name).filter((x) => x !== cb));
    },
  };
})();
)JS";
}

std::string WithBridge(std::string html) {
  const std::string tag = "<script src=\"/drovelin-bridge.js\"></script>";
  size_t head = html.find("<head");
  size_t close = head == std::string::npos ? std::string::npos : html.find('>', head);
  if (close == std::string::npos) return tag + html;
  html.insert(close + 1, tag);
  return html;
}

}  // namespace

BrowserShell::BrowserShell()
    : server_(std::make_unique<httplib::Server>()), token_(RandomToken()) {}

BrowserShell::~BrowserShell() {
  Stop();
}

std::string BrowserShell::Url() const {
  return Sprintf("http://127.0.0.1:%d/?token=%s", port_, token_.c_str());
}

bool BrowserShell::Authorised(const void* request) const {
  const auto& req = *static_cast<const httplib::Request*>(request);
  // A foreign Host header means the request came through another name (DNS rebinding).
  std::string host = req.get_header_value("Host");
  if (host != Sprintf("127.0.0.1:%d", port_) && host != Sprintf("localhost:%d", port_)) {
    return false;
  }
  return req.get_param_value("token") == token_ || CookieValue(req, kTokenCookie) == token_ ||
         req.get_header_value(kTokenHeader) == token_;
}

void BrowserShell::Routes() {
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (Authorised(&req)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("forbidden", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });

  server_->Post("/call", [this](const httplib::Request& req, httplib::Response& res) {
    // Calls need the header, not just the cookie, so a form posted from elsewhere cannot call.
    if (req.get_header_value(kTokenHeader) != token_) {
      res.status = 403;
      return;
    }
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    nlohmann::json answer;
    if (body.is_discarded() || !body.is_object() || !body.contains("method") ||
        !body["method"].is_string()) {
      answer = {{"ok", false}, {"error", "bad request"}};
    } else {
      nlohmann::json args = body.value("args", nlohmann::json::array());
      auto result = handler_(body["method"].get<std::string>(), args);
      if (result.ok()) {
        answer = {{"ok", true}, {"result", *result}};
      } else {
        answer = {{"ok", false}, {"error", result.error().message()}};
      }
    }
    res.set_content(answer.dump(), "application/json");
  });

  server_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    {
      std::lock_guard lock(mu_);
      subscribers_.push_back(sub);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          auto event = sub->events.RecvFor(kEventKeepAlive);
          if (sub->events.closed() && !event) return false;
          std::string chunk = event ? "data: " + *event + "\n\n" : ": keep-alive\n\n";
          return sink.write(chunk.data(), chunk.size());
        },
        [this, sub](bool) {
          std::lock_guard lock(mu_);
          std::erase(subscribers_, sub);
        });
  });

  server_->Get("/drovelin-bridge.js", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(BridgeScript(token_), "text/javascript; charset=utf-8");
  });

  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    const Resource* r = FindResource(req.path);
    if (!r) {
      res.status = 404;
      return;
    }
    std::string body(reinterpret_cast<const char*>(r->data), r->size);
    std::string mime = MimeTypeFor(r->path);
    if (HasPrefix(mime, "text/html")) {
      body = WithBridge(std::move(body));
      // The token arrives once in the URL; the page's own requests carry it as a cookie.
      res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + token_ +
                                       "; Path=/; HttpOnly; SameSite=Strict");
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, mime.c_str());
  });
}

Error BrowserShell::Start(CallHandler handler, int port) {
  handler_ = std::move(handler);
  Routes();
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) return Errorf("browser shell: cannot listen on 127.0.0.1:%d", port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return {};
}

void BrowserShell::Stop() {
  {
    std::lock_guard lock(mu_);
    for (auto& sub : subscribers_) sub->events.Close();
  }
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void BrowserShell::Emit(const std::string& name, const nlohmann::json& arg) {
  std::string payload = nlohmann::json{{"name", name}, {"data", arg}}.dump();
  std::lock_guard lock(mu_);
  for (auto& sub : subscribers_) sub->events.TrySend(payload);
}

}  // namespace drovelin
