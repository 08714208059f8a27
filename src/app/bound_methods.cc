// The table of methods the page may call by name, with their JSON arguments and results.
#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <map>

#include "app/app.h"
#include "app/desktop.h"
#include "app/network_check.h"
#include "app/paths.h"
#include "core/strings.h"
#include "core/sys.h"

namespace drovelin {
namespace {

using Json = nlohmann::json;
using Handler = std::function<Result<Json>(App&, const Json&)>;

// The i-th argument as T, or an error naming the method.
template <class T>
Result<T> Arg(const Json& args, size_t i, const char* method) {
  if (!args.is_array() || i >= args.size())
    return Errorf("%s: missing argument %zu", method, i + 1);
  try {
    return args[i].get<T>();
  } catch (const Json::exception&) {
    return Errorf("%s: argument %zu has the wrong type", method, i + 1);
  }
}

Result<Json> FromError(const Error& err) {
  if (err) return err;
  return Json(nullptr);
}

template <class T>
Result<Json> FromResult(Result<T> r) {
  if (!r.ok()) return r.error();
  return Json(*r);
}

}  // namespace

Result<Json> App::Call(const std::string& method, const Json& args) {
  static const std::map<std::string, Handler> kMethods = {
      {"StartSend",
       [](App& a, const Json& args) -> Result<Json> {
         auto paths = Arg<std::vector<std::string>>(args, 0, "StartSend");
         if (!paths.ok()) return paths.error();
         return FromError(a.StartSend(*paths));
       }},
      {"StartSendMultiple",
       [](App& a, const Json& args) -> Result<Json> {
         auto text = Arg<std::string>(args, 0, "StartSendMultiple");
         if (!text.ok()) return text.error();
         return FromError(a.StartSendMultiple(*text));
       }},
      {"StartReceive",
       [](App& a, const Json& args) -> Result<Json> {
         auto code = Arg<std::string>(args, 0, "StartReceive");
         auto dir = Arg<std::string>(args, 1, "StartReceive");
         if (!code.ok()) return code.error();
         if (!dir.ok()) return dir.error();
         return FromError(a.StartReceive(*code, *dir));
       }},
      {"StartReceiveWithOptions",
       [](App& a, const Json& args) -> Result<Json> {
         auto code = Arg<std::string>(args, 0, "StartReceiveWithOptions");
         auto dir = Arg<std::string>(args, 1, "StartReceiveWithOptions");
         auto addr = Arg<std::string>(args, 2, "StartReceiveWithOptions");
         if (!code.ok()) return code.error();
         if (!dir.ok()) return dir.error();
         if (!addr.ok()) return addr.error();
         return FromError(a.StartReceiveWithOptions(*code, *dir, *addr));
       }},
      {"Cancel", [](App& a, const Json&) { return FromError(a.Cancel()); }},
      {"StartDiscovery", [](App& a, const Json&) { return FromError(a.StartDiscovery()); }},
      {"StopDiscovery",
       [](App& a, const Json&) -> Result<Json> {
         a.StopDiscovery();
         return Json(nullptr);
       }},
      {"SendInvite",
       [](App& a, const Json& args) -> Result<Json> {
         auto fp = Arg<std::string>(args, 0, "SendInvite");
         if (!fp.ok()) return fp.error();
         return FromError(a.SendInvite(*fp));
       }},
      {"SetVerifyBeforeTransfer",
       [](App& a, const Json& args) -> Result<Json> {
         auto on = Arg<bool>(args, 0, "SetVerifyBeforeTransfer");
         if (!on.ok()) return on.error();
         a.SetVerifyBeforeTransfer(*on);
         return Json(nullptr);
       }},
      {"GetVerifyBeforeTransfer",
       [](App& a, const Json&) -> Result<Json> { return Json(a.VerifyBeforeTransfer()); }},
      {"ConfirmVerificationCode",
       [](App& a, const Json& args) -> Result<Json> {
         auto same = Arg<bool>(args, 0, "ConfirmVerificationCode");
         if (!same.ok()) return same.error();
         return FromError(a.ConfirmVerificationCode(*same));
       }},
      {"CheckNetworkEnvironment",
       [](App&, const Json&) -> Result<Json> { return Json(CheckNetworkEnvironment()); }},
      {"FormatSize",
       [](App&, const Json& args) -> Result<Json> {
         auto n = Arg<int64_t>(args, 0, "FormatSize");
         if (!n.ok()) return n.error();
         return Json(FormatSize(*n));
       }},
      {"GetCurrentDir", [](App&, const Json&) -> Result<Json> { return Json(GetCurrentDir()); }},
      {"GetDownloadsDir",
       [](App&, const Json&) -> Result<Json> { return Json(GetDownloadsDir()); }},
      {"OpenFolder",
       [](App&, const Json& args) -> Result<Json> {
         auto path = Arg<std::string>(args, 0, "OpenFolder");
         if (!path.ok()) return path.error();
         return Json(OpenFolder(*path));
       }},
      {"OpenFile",
       [](App&, const Json& args) -> Result<Json> {
         auto path = Arg<std::string>(args, 0, "OpenFile");
         if (!path.ok()) return path.error();
         return FromError(OpenFile(*path));
       }},
      {"ResizeWindow",
       [](App& a, const Json& args) -> Result<Json> {
         auto w = Arg<int>(args, 0, "ResizeWindow");
         auto h = Arg<int>(args, 1, "ResizeWindow");
         if (!w.ok()) return w.error();
         if (!h.ok()) return h.error();
         if (a.shell_) ResizeWindow(*a.shell_, *w, *h);
         return Json(nullptr);
       }},
      {"ResetWindowSize",
       [](App& a, const Json&) -> Result<Json> {
         if (a.shell_) ResetWindowSize(*a.shell_);
         return Json(nullptr);
       }},
      {"SelectFiles",
       [](App& a, const Json&) -> Result<Json> {
         if (!a.shell_) return Errorf("no window");
         return FromResult(SelectFiles(*a.shell_));
       }},
      {"SelectFolder",
       [](App& a, const Json&) -> Result<Json> {
         if (!a.shell_) return Errorf("no window");
         return FromResult(SelectFolder(*a.shell_));
       }},
      {"SelectOutputFolder",
       [](App& a, const Json&) -> Result<Json> {
         if (!a.shell_) return Errorf("no window");
         return FromResult(SelectOutputFolder(*a.shell_));
       }},
      {"SaveTextToTemp",
       [](App&, const Json& args) -> Result<Json> {
         auto text = Arg<std::string>(args, 0, "SaveTextToTemp");
         if (!text.ok()) return text.error();
         return FromResult(SaveTextToTemp(*text));
       }},
      {"OpenFilePicker",
       [](App& a, const Json&) -> Result<Json> {
         auto paths = a.picker_.OpenFilePicker();
         if (!paths.ok()) return paths.error();
         if (!*paths) return Json(nullptr);
         return Json(**paths);
       }},
      {"OpenFilePickerAsync",
       [](App& a, const Json&) -> Result<Json> {
         a.picker_.OpenFilePickerAsync();
         return Json(nullptr);
       }},
      {"PathKinds",
       [](App&, const Json& args) -> Result<Json> {
         auto paths = Arg<std::vector<std::string>>(args, 0, "PathKinds");
         if (!paths.ok()) return paths.error();
         return Json(PathKinds(*paths));
       }},
      {"ListDirectory",
       [](App&, const Json& args) -> Result<Json> {
         std::string path;
         if (args.is_array() && !args.empty() && args[0].is_string()) path = args[0];
         return ListDirectory(path);
       }},
  };
  auto it = kMethods.find(method);
  if (it == kMethods.end()) return Errorf("unknown method %s", method.c_str());
  return it->second(*this, args);
}

}  // namespace drovelin
