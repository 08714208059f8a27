// The table of methods the page may call by name, with their JSON arguments and results.

#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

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
  // Too few arguments fail here, while surplus ones are never looked at. Messages count from one:
  // a missing args[0] is reported as "argument 1".
  if (!args.is_array() || i >= args.size())
    return Errorf("%s: missing argument %zu", method, i + 1);
  try {
    // get throws on a type mismatch, and the catch turns that into an error so that a bad argument
    // from the page cannot throw out of Call. Numbers are converted rather than refused: 2.7 for
    // an int arrives as 2.
    return args[i].get<T>();
  } catch (const Json::exception&) {
    return Errorf("%s: argument %zu has the wrong type", method, i + 1);
  }
}

// What a method returns, as the page sees it: nothing, an error or a JSON value.
Result<Json> ToJson(const Error& err) {
  // An Error that is set becomes a failed Result. Success becomes JSON null, so the page gets a
  // value even from methods that have nothing to return.
  if (err) return err;
  return Json(nullptr);
}

// Overload resolution prefers this to the plain-value template below for any Result, so a failure
// stays an error instead of being treated as a value.
template <class T>
Result<Json> ToJson(Result<T> r) {
  if (!r.ok()) return r.error();
  return Json(std::move(*r));
}

// Takes plain values such as the bool of GetVerifyBeforeTransfer. The string from OpenFolder comes
// through here too, so its failure text reaches the page as an ordinary value, not as an error.
template <class T>
Result<Json> ToJson(T value) {
  return Json(std::move(value));
}

// The index sequence pairs each type in A with its position in `args`. For ResizeWindow with [800,
// "x"], the first argument parses, the second yields "argument 2 has the wrong type", and `fn` is
// not run.
template <class... A, class Fn, size_t... I>
Result<Json> Invoke([[maybe_unused]] const char* name, const Fn& fn, App& app,
                    [[maybe_unused]] const Json& args, std::index_sequence<I...>) {
  // Every argument is converted, even after an earlier one has failed. With no types the tuple is
  // empty and `name` and `args` go unused, hence the attributes on the parameters.
  std::tuple<Result<A>...> parsed{Arg<A>(args, I, name)...};
  // The fold below goes from left to right and keeps the first failure; later ones do not replace
  // it.
  Error bad;
  ((bad = bad ? bad : (std::get<I>(parsed).ok() ? Error() : std::get<I>(parsed).error())), ...);
  if (bad) return bad;
  // A void result cannot be passed to ToJson, so the choice is made at compile time and the page
  // gets null. Dereferencing the parsed values is valid in both branches only because of the check
  // above.
  if constexpr (std::is_void_v<std::invoke_result_t<const Fn&, App&, A&...>>) {
    fn(app, *std::get<I>(parsed)...);
    return Json(nullptr);
  } else {
    return ToJson(fn(app, *std::get<I>(parsed)...));
  }
}

// A method taking arguments of types A..., checked before `fn` runs.
template <class... A, class Fn>
std::pair<const std::string, Handler> Method(const char* name, Fn fn) {
  // The handler keeps `name` as a bare pointer, so it must outlive the table; string literals do.
  return {name, [name, fn](App& app, const Json& args) {
            return Invoke<A...>(name, fn, app, args, std::index_sequence_for<A...>{});
          }};
}

}  // namespace

// Looks up the handler and runs it on the caller's thread. The handlers are written inside this
// member function because some of them use the private shell_ and picker_.
Result<Json> App::Call(const std::string& method, const Json& args) {
  using Paths = std::vector<std::string>;
  using Text = std::string;
  // Built on the first call and shared by every App object. That is why a handler receives the App
  // as a parameter; capturing `this` would tie the table to the first one.
  static const std::map<std::string, Handler> kMethods = {
      Method<Paths>("StartSend", [](App& a, const Paths& p) { return a.StartSend(p); }),
      Method<Text>("StartSendMultiple",
                   [](App& a, const Text& list) { return a.StartSendMultiple(list); }),
      Method<Text, Text>("StartReceive", [](App& a, const Text& code,
                                            const Text& dir) { return a.StartReceive(code, dir); }),
      Method<Text, Text, Text>("StartReceiveWithOptions",
                               [](App& a, const Text& code, const Text& dir, const Text& addr) {
                                 return a.StartReceiveWithOptions(code, dir, addr);
                               }),
      Method("Cancel", [](App& a) { return a.Cancel(); }),
      Method("StartDiscovery", [](App& a) { return a.StartDiscovery(); }),
      Method("StopDiscovery", [](App& a) { a.StopDiscovery(); }),
      Method<Text>("SendInvite", [](App& a, const Text& fp) { return a.SendInvite(fp); }),
      Method<Text>("DeclineInvite", [](App& a, const Text& code) { return a.DeclineInvite(code); }),
      Method<bool>("SetVerifyBeforeTransfer",
                   [](App& a, bool on) { a.SetVerifyBeforeTransfer(on); }),
      Method("GetVerifyBeforeTransfer", [](App& a) { return a.VerifyBeforeTransfer(); }),
      Method<bool>("ConfirmVerificationCode",
                   [](App& a, bool same) { return a.ConfirmVerificationCode(same); }),
      Method("CheckNetworkEnvironment", [](App&) { return Json(CheckNetworkEnvironment()); }),
      Method<int64_t>("FormatSize", [](App&, int64_t n) { return FormatSize(n); }),
      Method("GetCurrentDir", [](App&) { return GetCurrentDir(); }),
      Method("GetDownloadsDir", [](App&) { return GetDownloadsDir(); }),
      Method<Text>("OpenFolder", [](App&, const Text& path) { return OpenFolder(path); }),
      Method<Text>("OpenFile", [](App&, const Text& path) { return OpenFile(path); }),
      Method<int, int>("ResizeWindow",
                       [](App& a, int w, int h) {
                         // Without a shell the call does nothing and still succeeds with null,
                         // unlike the dialog methods below, which report "no window".
                         if (a.shell_) ResizeWindow(*a.shell_, w, h);
                       }),
      Method("ResetWindowSize",
             [](App& a) {
               if (a.shell_) ResetWindowSize(*a.shell_);
             }),
      Method("SelectFiles",
             [](App& a) -> Result<Json> {
               // A dialog has a result to deliver, so a missing shell must be an error, or the
               // page could not tell it from an empty selection.
               if (!a.shell_) return Errorf("no window");
               return ToJson(SelectFiles(*a.shell_));
             }),
      Method("SelectFolder",
             [](App& a) -> Result<Json> {
               if (!a.shell_) return Errorf("no window");
               return ToJson(SelectFolder(*a.shell_));
             }),
      Method("SelectOutputFolder",
             [](App& a) -> Result<Json> {
               if (!a.shell_) return Errorf("no window");
               return ToJson(SelectOutputFolder(*a.shell_));
             }),
      Method<Text>("SaveTextToTemp", [](App&, const Text& text) { return SaveTextToTemp(text); }),
      Method("OpenFilePicker",
             [](App& a) -> Result<Json> {
               auto paths = a.picker_.OpenFilePicker();
               if (!paths.ok()) return paths.error();
               // Three outcomes stay distinct for the page: an error, null when the picker
               // returned no list, and the list itself.
               if (!*paths) return Json(nullptr);
               return Json(**paths);
             }),
      Method("OpenFilePickerAsync", [](App& a) { a.picker_.OpenFilePickerAsync(); }),
      Method<Paths>("PathKinds", [](App&, const Paths& p) { return Json(PathKinds(p)); }),
      // The path is optional: none or "" lists the home folder.
      {"ListDirectory",
       [](App&, const Json& args) {
         // Registered without Method because Arg insists that an argument is present. A first
         // argument that is not a string, as in [5], also counts as not given.
         bool given = args.is_array() && !args.empty() && args[0].is_string();
         return ListDirectory(given ? args[0].get<std::string>() : std::string());
       }},
  };
  auto it = kMethods.find(method);
  // Names match exactly, including case: "cancel" is unknown although "Cancel" exists.
  if (it == kMethods.end()) return Errorf("unknown method %s", method.c_str());
  return it->second(*this, args);
}

}  // namespace drovelin
