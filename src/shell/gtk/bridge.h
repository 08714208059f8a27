// The page side of the window's bridge: the script that defines `window.drovelin`, the messages
// the page posts through `window.webkit.messageHandlers.drovelin`, and the snippets of script
// the window runs in the page to settle calls and deliver events. Pure text work, no GTK.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace drovelin {

// Name of the script message handler the page posts to.
inline constexpr const char* kBridgeHandlerName = "drovelin";

// Injected at document start of the top frame, before the page's own modules run.
const std::string& BridgeScript();

struct BridgeMessage {
  enum class Kind { kReady, kCall, kSettled };
  Kind kind = Kind::kReady;
  int64_t id = 0;                                 // kCall, kSettled
  std::string method;                             // kCall
  nlohmann::json args = nlohmann::json::array();  // kCall
};

// Decodes one posted message; anything malformed is an error.
Result<BridgeMessage> ParseBridgeMessage(const std::string& text);

// A JSON value as a JavaScript expression. Non-ASCII is escaped and invalid UTF-8 (a Linux
// file name may hold any bytes) is replaced, so the text is always valid script.
std::string JsValue(const nlohmann::json& value);

// Script that settles call `id` in the page: resolves with `result` or rejects with `error`.
std::string SettleScript(int64_t id, const Result<nlohmann::json>& result);
// Script that hands one event to the page's listeners.
std::string EventScript(const std::string& name, const nlohmann::json& arg);

}  // namespace drovelin
