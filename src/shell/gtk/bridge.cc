/*
 * Carries calls and events between the page and the native window as text. The page script gives
 * each call an id and posts it as JSON, ParseBridgeMessage decodes it, and SettleScript builds the
 * snippet that settles the promise under the same id. EventScript does the same for events, which
 * need no id and no reply. Both snippets call functions that BridgeScript defines, so that script
 * has to run in the page first.
 */
#include "shell/gtk/bridge.h"

namespace drovelin {

const std::string& BridgeScript() {
  // The guard at the top makes a second run in the same page harmless to calls already pending.
  // Settling removes the entry from the pending map before the promise is resolved, so a repeated
  // or unknown id is ignored, and then posts "settled" with that id. Events go to a copy of the
  // listener list, so a callback may unsubscribe while it runs, and one that throws does not stop
  // the rest.
  static const std::string script = R"JS((() => {
  if (window.drovelin) return;
  const channel = window.webkit.messageHandlers.drovelin;
  const post = (msg) => channel.postMessage(JSON.stringify(msg));
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const fixed = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false });
  fixed("__drovelinSettle", (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(new Error(value));
    post({ kind: "settled", id });
  });
  fixed("__drovelinEmit", (name, data) => {
    for (const cb of (listeners.get(name) || []).slice()) {
      try { cb(data); } catch (err) { console.error(err); }
    }
  });
  fixed("drovelin", Object.freeze({
    call(method, ...args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post({ kind: "call", id, method: String(method), args });
        } catch (err) {
          pending.delete(id);
          reject(err);
        }
      });
    },
    on(name, cb) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(cb);
      return () => listeners.set(name, listeners.get(name).filter((x) => x !== cb));
    },
  }));
  post({ kind: "ready" });
})();
)JS";
  return script;
}

namespace {

Result<int64_t> MessageId(const nlohmann::json& msg) {
  auto it = msg.find("id");
  if (it == msg.end() || !it->is_number_integer()) return Errorf("bridge message without id");
  return it->get<int64_t>();
}

}  // namespace

Result<BridgeMessage> ParseBridgeMessage(const std::string& text) {
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return Errorf("bridge message is not a JSON object");
  auto kind = msg.find("kind");
  if (kind == msg.end() || !kind->is_string()) return Errorf("bridge message without kind");
  BridgeMessage out;
  const std::string& k = kind->get_ref<const std::string&>();
  // Handled before the id check because the page posts "ready" without an id.
  if (k == "ready") {
    out.kind = BridgeMessage::Kind::kReady;
    return out;
  }
  auto id = MessageId(msg);
  if (!id.ok()) return id.error();
  out.id = *id;
  if (k == "settled") {
    out.kind = BridgeMessage::Kind::kSettled;
    return out;
  }
  // JsValue quotes and escapes the page's text, so control characters in it cannot garble the
  // error message.
  if (k != "call") return Errorf("unknown bridge message kind %s", JsValue(k).c_str());
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return Errorf("bridge call without method");
  out.kind = BridgeMessage::Kind::kCall;
  out.method = method->get<std::string>();
  auto args = msg.find("args");
  // A call without args keeps the empty array that BridgeMessage starts with.
  if (args != msg.end()) {
    if (!args->is_array()) return Errorf("bridge call arguments are not a list");
    out.args = *args;
  }
  return out;
}

std::string JsValue(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Call 7 failing with "no space" gives window.__drovelinSettle(7,false,"no space"); and the page
// rejects that promise with an Error carrying the text.
std::string SettleScript(int64_t id, const Result<nlohmann::json>& result) {
  std::string ok = result.ok() ? "true" : "false";
  std::string value = result.ok() ? JsValue(*result) : JsValue(result.error().message());
  return "window.__drovelinSettle(" + std::to_string(id) + "," + ok + "," + value + ");";
}

// The name is encoded like the data, so quotes in it cannot end the string literal early.
std::string EventScript(const std::string& name, const nlohmann::json& arg) {
  return "window.__drovelinEmit(" + JsValue(name) + "," + JsValue(arg) + ");";
}

}  // namespace drovelin
