/*
 * Runs an HTTP server on the loopback address through which a browser page drives the program.
 * Calls arrive as POSTs, pass the token and tab checks and reach the handler given to Start, while
 * events go out through one queue per open event stream. Events of an open flow are also kept in a
 * journal, which a page that connects late gets replayed. One mutex guards the subscribers, the
 * controlling tab, the journal and the staging counters. It is not recursive, so it is released
 * before the handler, Emit or ClearStaging runs.
 */
#include "shell/browser/browser_shell.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "app/event_text.h"
#include "core/file.h"
#include "core/strings.h"
#include "core/sys.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "shell/resources/resources.h"

namespace drovelin {
namespace {

constexpr const char* kTokenCookie = "drovelin_token";
constexpr const char* kTokenHeader = "X-Drovelin-Token";
constexpr const char* kTabHeader = "X-Drovelin-Tab";
constexpr auto kEventKeepAlive = seconds(15);
constexpr size_t kMaxUploadName = 255;

// What a watching tab may still call: nothing here changes the program's state.
const std::set<std::string>& ReadOnlyMethods() {
  static const std::set<std::string> methods = {
      "FormatSize",    "GetDownloadsDir",         "GetCurrentDir",
      "ListDirectory", "CheckNetworkEnvironment", "GetVerifyBeforeTransfer",
  };
  return methods;
}

// The calls that start a flow, with the direction the page shows.
const char* FlowModeOf(const std::string& method) {
  if (method == "StartSend" || method == "StartSendMultiple") return "send";
  if (method == "StartReceive" || method == "StartReceiveWithOptions") return "receive";
  return nullptr;
}

// Events worth less than the others when the journal is full: the page shows only the latest.
bool Droppable(const std::string& name) {
  static const std::set<std::string> names = {"log",         "fileStart",  "fileComplete",
                                              "deviceFound", "deviceLost", "toast"};
  return names.contains(name);
}

// Only the latest one of these matters, so a newer one replaces the kept one.
bool Replaceable(const std::string& name) {
  return name == "progress" || name == "scanProgress";
}

// The payload must be a single line, since a raw newline would cut the data field short. Sequence
// 7 gives "id: 7", which the browser sends back as Last-Event-ID when it reconnects.
std::string EventChunk(uint64_t seq, const std::string& payload) {
  return Sprintf("id: %llu\ndata: ", static_cast<unsigned long long>(seq)) + payload + "\n\n";
}

// A plain file name: no folder part, nothing that climbs or hides in a control character.
bool UsableUploadName(const std::string& name) {
  if (name.empty() || name.size() > kMaxUploadName || name == "." || name == "..") return false;
  // The limit above counts bytes, not characters. The cast matters where char is signed: a UTF-8
  // byte such as 0xC3 would be negative there, fall below 0x20 and get the name refused.
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

// Retries until the random source delivers. Sixteen bytes become 32 hex digits, which need no
// escaping in a URL, a cookie, a folder name or the bridge script.
std::string RandomToken() {
  unsigned char bytes[16];
  while (!platform::SecureRandom(bytes, sizeof bytes)) {
  }
  std::string hex;
  for (unsigned char b : bytes) hex += Sprintf("%02x", b);
  return hex;
}

// A new folder only this user can enter, under the temporary folder.
Result<std::filesystem::path> MakeStagingFolder() {
  constexpr int kAttempts = 100;
  for (int i = 0; i < kAttempts; ++i) {
    std::filesystem::path folder =
        PathFromUtf8(platform::TempDir()) / ("drovelin-drop-" + RandomToken().substr(0, 12));
    if (platform::MakeDir(Utf8Of(folder), 0700) == 0) return folder;
    if (errno != EEXIST) return Error::FromErrno(errno);
  }
  return Errorf("no free name for a staging folder");
}

// In "a=1; drovelin_token=ab" the split leaves a leading space for the trim to remove. An absent
// cookie gives "", which cannot equal the token because that is never empty.
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  for (const std::string& part : Split(req.get_header_value("Cookie"), ';')) {
    std::string kv = TrimSpace(part);
    if (HasPrefix(kv, name + "=")) return kv.substr(name.size() + 1);
  }
  return "";
}

// The page talks to the program through this object, whichever shell shows it. Each tab keeps
// its own id across reloads, so a reloaded tab keeps the control it had.
std::string BridgeScript(const std::string& token) {
  // The first listener schedules the held events with a zero timeout, so they are delivered after
  // the current script has finished and its other listeners are in place. Setting early to null
  // switches onmessage to direct delivery.
  return R"JS((() => {
  const token = ")JS" +
         token + R"JS(";
  const tab = (() => {
    const fresh = () => Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join("");
    try {
      let id = sessionStorage.getItem("drovelin.tab");
      if (!id) {
        id = fresh();
        sessionStorage.setItem("drovelin.tab", id);
      }
      return id;
    } catch {
      return fresh();
    }
  })();
  const headers = { "X-Drovelin-Token": token, "X-Drovelin-Tab": tab };
  const listeners = new Map();
  // A reconnecting page is told the running flow at once, before its script has subscribed:
  // those events wait until the page has registered its listeners.
  let early = [];
  const deliver = (msg) => {
    for (const cb of listeners.get(msg.name) || []) {
      try { cb(msg.data); } catch (err) { console.error(err); }
    }
  };
  const source = new EventSource("/events?tab=" + tab);
  source.onmessage = (e) => {
    const msg = JSON.parse(e.data);
    if (early) early.push(msg);
    else deliver(msg);
  };
  const answer = async (res) => {
    const body = await res.json();
    if (!body.ok) throw new Error(body.error);
    return body.result;
  };
  window.drovelin = {
    async call(method, ...args) {
      return answer(await fetch("/call", {
        method: "POST",
        headers: { ...headers, "Content-Type": "application/json" },
        body: JSON.stringify({ method, args }),
      }));
    },
    on(name, cb) {
      if (early && listeners.size === 0) {
        setTimeout(() => {
          const held = early;
          early = null;
          held.forEach(deliver);
        }, 0);
      }
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(cb);
      return () => listeners.set(name, listeners.get(name).filter((x) => x !== cb));
    },
    // A dropped file goes to the program's staging folder; resolves with its path there.
    async upload(file) {
      return answer(await fetch("/upload?name=" + encodeURIComponent(file.name), {
        method: "POST",
        headers: { ...headers, "Content-Type": "application/octet-stream" },
        body: file,
      }));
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

nlohmann::json Answer(const Result<nlohmann::json>& result) {
  if (result.ok()) return {{"ok", true}, {"result", *result}};
  return {{"ok", false}, {"error", result.error().message()}};
}

}  // namespace

BrowserShell::BrowserShell(UploadLimits limits)
    : server_(std::make_unique<httplib::Server>()), token_(RandomToken()), limits_(limits) {}

BrowserShell::~BrowserShell() {
  Stop();
}

std::string BrowserShell::Url() const {
  return Sprintf("http://127.0.0.1:%d/?token=%s", port_, token_.c_str());
}

std::filesystem::path BrowserShell::StagingFolder() const {
  std::lock_guard lock(mu_);
  return staging_;
}

bool BrowserShell::Authorised(const void* request) const {
  const auto& req = *static_cast<const httplib::Request*>(request);
  // A foreign Host header means the request came through another name (DNS rebinding).
  std::string host = req.get_header_value("Host");
  if (host != Sprintf("127.0.0.1:%d", port_) && host != Sprintf("localhost:%d", port_)) {
    return false;
  }
  // The first page load has the token in its URL, later loads and the event stream have the
  // cookie, and the bridge's calls add the header. A missing value reads as "" and matches
  // nothing.
  return req.get_param_value("token") == token_ || CookieValue(req, kTokenCookie) == token_ ||
         req.get_header_value(kTokenHeader) == token_;
}

// Asking can change state: the first tab with an id takes an empty seat. A request without an id
// does not take it, but is let through while the seat is empty. A held seat stays with its tab
// until that tab's streams are gone.
bool BrowserShell::Controls(const std::string& tab) {
  std::lock_guard lock(mu_);
  if (controller_.empty() && !tab.empty()) {
    controller_ = tab;
    AnnounceRoles();
  }
  return controller_.empty() || controller_ == tab;
}

void BrowserShell::AnnounceRoles() {
  for (auto& sub : subscribers_) {
    nlohmann::json role = {{"controlling", !controller_.empty() && sub->tab == controller_},
                           {"vacant", controller_.empty()}};
    // Role messages carry no id, so they leave the browser's Last-Event-ID alone; they are not
    // journaled, as Subscribe announces the current roles anyway.
    sub->events.TrySend("data: " + nlohmann::json{{"name", "tabRole"}, {"data", role}}.dump() +
                        "\n\n");
  }
}

// next_seq_ runs on across flows. If a page last saw event 40, the next flow starts at 41 or later
// and is replayed to it in full; restarting at 1 would hide those events from it.
void BrowserShell::ResetJournal() {
  journal_.clear();
  flow_open_ = false;
}

void BrowserShell::Record(uint64_t seq, const std::string& name, const std::string& chunk) {
  if (Replaceable(name)) {
    auto old = std::find_if(journal_.rbegin(), journal_.rend(),
                            [&](const Journaled& j) { return j.name == name; });
    // The base() of a reverse iterator lies one element further on, so stepping once more before
    // converting lands on the found entry. With flowStarted, progress, fileStart kept, a new
    // progress removes index 1 and is then appended.
    if (old != journal_.rend()) journal_.erase(std::next(old).base());
  }
  journal_.push_back({seq, name, chunk});
  if (journal_.size() <= kJournalMax) return;
  auto drop = std::find_if(journal_.begin(), journal_.end(),
                           [](const Journaled& j) { return Droppable(j.name); });
  // The first entry says which flow this is; it stays.
  if (drop == journal_.end()) drop = std::next(journal_.begin());
  journal_.erase(drop);
}

void BrowserShell::Subscribe(const std::shared_ptr<Subscriber>& sub, uint64_t last_seen) {
  // One lock covers joining and replay, so an event of the open flow reaches the new queue once,
  // either from the journal or live. The replay is at most 4096 entries and the queue holds 8192.
  std::lock_guard lock(mu_);
  subscribers_.push_back(sub);
  if (controller_.empty() && !sub->tab.empty()) controller_ = sub->tab;
  AnnounceRoles();
  for (const Journaled& j : journal_) {
    if (j.seq > last_seen) sub->events.TrySend(j.chunk);
  }
}

void BrowserShell::Unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  std::lock_guard lock(mu_);
  std::erase(subscribers_, sub);
  // The same tab may have a newer stream open before its old one is torn down, so the seat is
  // freed only when none of its streams is left.
  bool still_there = std::any_of(subscribers_.begin(), subscribers_.end(),
                                 [&](const auto& s) { return s->tab == controller_; });
  if (!controller_.empty() && !still_there) {
    controller_.clear();
    AnnounceRoles();
  }
}

Result<nlohmann::json> BrowserShell::Dispatch(const std::string& tab, const std::string& method,
                                              const nlohmann::json& args) {
  // Answered here without reaching the handler. It succeeds if the seat is empty or already
  // belongs to this tab; it does not take the seat from another tab.
  if (method == "TakeControl") return nlohmann::json(Controls(tab));
  if (!ReadOnlyMethods().contains(method) && !Controls(tab)) {
    return Errorf("another tab controls Drovelin; this one can only watch");
  }
  const char* mode = FlowModeOf(method);
  if (mode) {
    {
      // The flow opens before the handler runs, so events sent while it is still working are kept
      // too. flowStarted must follow the reset, or it would be cleared with the old journal.
      std::lock_guard lock(mu_);
      ResetJournal();
      flow_open_ = true;
    }
    nlohmann::json started = {{"mode", mode}};
    if (std::string(mode) == "receive" && args.is_array() && !args.empty() && args[0].is_string()) {
      started["code"] = args[0];
    }
    Emit("flowStarted", started);
  }
  // Called without mu_, since a handler that emits an event would otherwise block on the lock its
  // own thread holds.
  auto result = handler_(method, args);
  // A failed start and a cancel, whatever Cancel itself returned, both close the journal.
  // flowReset is sent after that, so it reaches open pages but is not kept for later ones.
  if ((mode && !result.ok()) || method == "Cancel") {
    {
      std::lock_guard lock(mu_);
      ResetJournal();
    }
    Emit("flowReset", nullptr);
  }
  if (method == "Cancel") ClearStaging();
  return result;
}

Result<std::string> BrowserShell::StageUpload(const std::string& name, uint64_t declared,
                                              const void* reader) {
  if (!UsableUploadName(name)) return Errorf("unusable file name");
  std::filesystem::path file;
  File staged;
  {
    std::lock_guard lock(mu_);
    if (staged_files_ >= limits_.max_files) {
      return Errorf("too many dropped files (at most %zu)", limits_.max_files);
    }
    // Refused before reading when the size is announced; a body that grows past it is cut off.
    if (declared > limits_.max_bytes - staged_bytes_) return TooLarge();
    if (staging_.empty()) {
      auto made = MakeStagingFolder();
      if (!made.ok()) return Wrap("staging folder", made.error());
      staging_ = *made;
    }
    // The files share one folder, so they arrive side by side; a second file of a name already
    // staged goes into the next folder and keeps its name too.
    for (size_t slot = 0;; ++slot) {
      // A second a.txt finds 0/a.txt taken and ends up as 1/a.txt, while b.txt still goes into
      // folder 0. That is why a slot folder that already exists is no error here.
      std::filesystem::path folder = staging_ / std::to_string(slot);
      if (platform::MakeDir(Utf8Of(folder), 0700) != 0 && errno != EEXIST) {
        return Wrap("staging folder", Error::FromErrno(errno));
      }
      file = folder / PathFromUtf8(name);
      // O_EXCL: a link planted under the name fails the open, it is never followed.
      staged = File(platform::OpenFile(Utf8Of(file), O_WRONLY | O_CREAT | O_EXCL, 0600));
      if (staged.valid()) break;
      if (errno != EEXIST) return Wrap("stage " + name, Error::FromErrno(errno));
    }
    ++staged_files_;
  }
  Error err;
  bool over = false;
  const auto& content = *static_cast<const httplib::ContentReader*>(reader);
  bool read = content([&](const char* data, size_t len) {
    {
      std::lock_guard lock(mu_);
      // The bytes are claimed before they are written, so uploads running side by side share one
      // total. staged_bytes_ never passes the limit, which keeps this unsigned subtraction from
      // wrapping.
      if (len > limits_.max_bytes - staged_bytes_) {
        over = true;
        return false;
      }
      staged_bytes_ += len;
    }
    err = WriteAll(staged.fd(), data, len);
    return !err;
  });
  // Close can report a write that failed late, but an earlier error is kept. Going over the limit
  // or failing to write also makes read false, so "upload interrupted" is left for when neither
  // happened.
  if (Error closed = staged.Close(); closed && !err) err = closed;
  if (over) err = TooLarge();
  if (!err && !read) err = Errorf("upload interrupted");
  if (err) {
    platform::RemoveFile(Utf8Of(file));
    std::lock_guard lock(mu_);
    // ClearStaging may have set the count to zero while this upload was running; without the test
    // the unsigned count would wrap.
    if (staged_files_ > 0) --staged_files_;
    return Wrap("stage " + name, err);
  }
  return Utf8Of(file);
}

Error BrowserShell::TooLarge() const {
  // The shift by 20 turns bytes into whole MiB, rounded down: the default 4 GiB is shown as 4096.
  return Errorf("the dropped files are too large (at most %llu MiB in all)",
                static_cast<unsigned long long>(limits_.max_bytes >> 20));
}

void BrowserShell::ClearStaging() {
  std::filesystem::path folder;
  {
    std::lock_guard lock(mu_);
    // The swap leaves staging_ empty, so the next upload makes a new folder, and the slow deletion
    // runs without the lock. Errors of the deletion are ignored.
    folder.swap(staging_);
    staged_files_ = 0;
    staged_bytes_ = 0;
  }
  std::error_code ec;
  if (!folder.empty()) std::filesystem::remove_all(folder, ec);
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
      answer = Answer(
          Dispatch(req.get_header_value(kTabHeader), body["method"].get<std::string>(), args));
    }
    res.set_content(answer.dump(), "application/json");
  });

  server_->Post("/upload", [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& content) {
    if (req.get_header_value(kTokenHeader) != token_) {
      res.status = 403;
      return;
    }
    Result<nlohmann::json> staged =
        Errorf("another tab controls Drovelin; this one can only watch");
    if (Controls(req.get_header_value(kTabHeader))) {
      uint64_t declared =
          std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      auto path = StageUpload(req.get_param_value("name"), declared, &content);
      staged = path.ok() ? Result<nlohmann::json>(nlohmann::json(*path))
                         : Result<nlohmann::json>(path.error());
    }
    res.set_content(Answer(staged).dump(), "application/json");
  });

  server_->Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    // EventSource cannot set headers of its own, so the tab id comes in the query and the token in
    // the cookie.
    sub->tab = req.get_param_value("tab");
    // A reconnecting stream names the last event it saw; a fresh page gets the whole flow.
    uint64_t last_seen = 0;
    std::string last = req.get_header_value("Last-Event-ID");
    if (!last.empty()) last_seen = std::strtoull(last.c_str(), nullptr, 10);
    Subscribe(sub, last_seen);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          // Waits up to 15 seconds for an event. A quiet stream gets a line starting with a colon,
          // which EventSource ignores. An event still taken from a closed queue is written before
          // the stream ends.
          auto event = sub->events.RecvFor(kEventKeepAlive);
          if (sub->events.closed() && !event) return false;
          std::string chunk = event ? *event : ": keep-alive\n\n";
          return sink.write(chunk.data(), chunk.size());
        },
        [this, sub](bool) { Unsubscribe(sub); });
  });

  server_->Get("/drovelin-bridge.js", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(BridgeScript(token_), "text/javascript; charset=utf-8");
  });

  // httplib tries GET routes in the order they were added, so this catch-all has to come after
  // /events and the bridge script.
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    const Resource* r = FindPageResource(req.path);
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
  // A failed bind leaves port_ at 0 or makes it negative, and no thread is started. The port is
  // known before listening begins, so Url is right as soon as Start returns.
  if (port_ <= 0) return Errorf("browser shell: cannot listen on 127.0.0.1:%d", port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return {};
}

void BrowserShell::Stop() {
  {
    // The queues are closed first so that the event streams end; an open one would keep a server
    // thread busy while the join waits. A second Stop, as from the destructor, finds no thread to
    // join.
    std::lock_guard lock(mu_);
    for (auto& sub : subscribers_) sub->events.Close();
  }
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  ClearStaging();
}

void BrowserShell::Emit(const std::string& name, const nlohmann::json& arg) {
  // Invalid UTF-8 (a file name may hold any bytes) is replaced: a dump never throws here.
  Deliver(name, nlohmann::json{{"name", name}, {"data", arg}}.dump(
                    -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Takes json as finished text and pastes it in unchecked, so the caller must pass one valid JSON
// value without raw newlines.
void BrowserShell::EmitText(const std::string& name, const std::string& json) {
  // The same text Emit would give: keys in sorted order.
  std::string payload = "{\"data\":" + json + ",\"name\":";
  AppendJsonString(payload, name);
  payload += '}';
  Deliver(name, payload);
}

void BrowserShell::Deliver(const std::string& name, const std::string& payload) {
  {
    // Numbering, recording and sending share one lock, so the journal and the queues get the
    // events in rising order, which the comparison with last_seen relies on.
    std::lock_guard lock(mu_);
    uint64_t seq = next_seq_++;
    std::string chunk = EventChunk(seq, payload);
    if (flow_open_) Record(seq, name, chunk);
    for (auto& sub : subscribers_) sub->events.TrySend(chunk);
  }
  // The staged files were only for the send that has now ended.
  if (name == "transferResult") ClearStaging();
}

}  // namespace drovelin
