/*
 * Runs the window's main loop and moves work between it and other threads. A call from the page
 * gets a detached thread, and its answer returns as a script in the same queue as events, which an
 * idle source flushes on the window thread. The queue, the task list and the count of running
 * calls are shared under `mu`. Run keeps the order: build the window, loop, shut down, then wait
 * for the calls still running, because their threads use this object.
 */
#include "shell/gtk/gtk_shell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/strings.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/gtk_shell_impl.h"

namespace drovelin {
namespace {

// Time for the page to paint after its first answered call, before the smoke screenshot.
constexpr guint kSmokeSettleMs = 800;
// A smoke run that has not finished by then fails instead of hanging.
constexpr guint kSmokeTimeoutMs = 60000;

constexpr const char* kWindowClosed = "the window was closed";

gboolean RunTasksCb(gpointer data) {
  static_cast<GtkShell::Impl*>(data)->RunTasks();
  return G_SOURCE_REMOVE;
}

Result<nlohmann::json> CallSafely(const CallHandler& handler, const std::string& method,
                                  const nlohmann::json& args) {
  if (!handler) return Errorf("no application is bound");
  try {
    return handler(method, args);
  } catch (const std::exception& e) {
    // A bad argument type from the page must not take the program down.
    return Errorf("%s: %s", method.c_str(), e.what());
  }
}

}  // namespace

void DialogAnswer::Finish(Result<std::vector<std::string>> result) {
  std::lock_guard lock(mu);
  // The first answer wins. If the window closes between Choose registering the answer and posting
  // its task, both FailDialogs and Choose finish it.
  if (done) return;
  done = true;
  paths = std::move(result);
  cv.notify_all();
}

Result<std::vector<std::string>> DialogAnswer::Wait() {
  std::unique_lock lock(mu);
  // The predicate also covers an answer that arrived before the wait began, whose notification
  // nobody heard.
  cv.wait(lock, [this] { return done; });
  return paths;
}

bool GtkShell::Impl::Post(std::function<void()> fn) {
  std::lock_guard lock(mu);
  if (!alive) return false;
  tasks.push_back(std::move(fn));
  // One idle source serves a whole batch: three posts before the loop gets to it add three tasks
  // but one source.
  if (task_source == 0) task_source = g_idle_add(RunTasksCb, this);
  return true;
}

void GtkShell::Impl::RunTasks() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(tasks);
    // Zeroed together with the swap, so a task that posts another adds a fresh source; the current
    // one is removed when its callback returns.
    task_source = 0;
  }
  // Run without the lock, since tasks such as FlushScripts take `mu` themselves and it is not
  // recursive.
  for (auto& fn : batch) fn();
}

void GtkShell::Impl::QueueScript(std::string script, uint64_t for_document) {
  bool post = false;
  {
    std::lock_guard lock(mu);
    scripts.push_back({for_document, std::move(script)});
    while (scripts.size() > kMaxQueuedScripts) scripts.pop_front();
    // Only decided here, because Post locks `mu` again. Without a live window the script just
    // stays queued.
    post = alive && !flush_posted;
    if (post) flush_posted = true;
  }
  if (post) Post([this] { FlushScripts(); });
}

void GtkShell::Impl::FlushScripts() {
  std::string joined;
  {
    std::lock_guard lock(mu);
    flush_posted = false;
    // The scripts stay queued here; the page's ready message flushes again. The flag is already
    // cleared, so later scripts can post a flush too.
    if (!page_ready || !view) return;
    for (const PageScript& s : scripts) {
      // An answer for document 1 that is flushed after document 2 said hello is dropped, while an
      // event tagged 0 still goes out.
      if (s.document == 0 || s.document == document) joined += s.text + "\n";
    }
    scripts.clear();
  }
  if (joined.empty()) return;
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  webkit_web_view_evaluate_javascript(view, joined.c_str(), static_cast<gssize>(joined.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
#else
  webkit_web_view_run_javascript(view, joined.c_str(), nullptr, nullptr, nullptr);
#endif
}

void GtkShell::Impl::StartCall(int64_t id, std::string method, nlohmann::json args) {
  uint64_t caller = 0;
  {
    std::lock_guard lock(mu);
    // Counted before the thread exists; otherwise Run could see 0 and return while the new thread
    // still has to use this object.
    ++calls_running;
    caller = document;
  }
  // One thread per call: calls are few, and one that waits for a dialog or a long operation
  // must not hold up the others.
  std::thread([this, id, caller, method = std::move(method), args = std::move(args)] {
    QueueScript(SettleScript(id, CallSafely(handler, method, args)), caller);
    std::lock_guard lock(mu);
    --calls_running;
    // Notified with the lock held, so Run cannot wake and return, letting the object go, before
    // this thread is done with the condition variable.
    calls_done.notify_all();
  }).detach();
}

void GtkShell::Impl::OnMessage(const std::string& text) {
  // Only our own page may call into the program.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri || !HasPrefix(uri, kPageOrigin)) return;
  auto msg = ParseBridgeMessage(text);
  if (!msg.ok()) {
    std::fprintf(stderr, "window: %s\n", msg.error().message().c_str());
    return;
  }
  switch (msg->kind) {
    case BridgeMessage::Kind::kReady: {
      {
        std::lock_guard lock(mu);
        page_ready = true;
        ++document;
      }
      FlushScripts();
      break;
    }
    case BridgeMessage::Kind::kCall:
      StartCall(msg->id, std::move(msg->method), std::move(msg->args));
      break;
    case BridgeMessage::Kind::kSettled:
      round_trip = true;
      MaybeSmoke();
      break;
  }
}

void GtkShell::Impl::MaybeSmoke() {
  // Called both when loading finishes and when an answer has settled, in either order; the later
  // of the two gets past this test, and the flag prevents a second timer.
  if (smoke_path.empty() || smoke_scheduled || !loaded || !round_trip) return;
  smoke_scheduled = true;
  smoke_timer = g_timeout_add(
      kSmokeSettleMs,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<GtkShell::Impl*>(data);
        // The source ends with this callback, so Shutdown must not find its id and remove it
        // again.
        s->smoke_timer = 0;
        s->TakeSmokeScreenshot();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::Impl::StartSmokeDeadline() {
  if (smoke_path.empty()) return;
  smoke_deadline = g_timeout_add(
      kSmokeTimeoutMs,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<GtkShell::Impl*>(data);
        s->smoke_deadline = 0;
        std::fprintf(stderr, "window: smoke run timed out before the page answered\n");
        s->exit_code = 1;
        // The destroy handler quits the main loop, which lets Run go on and return the exit code
        // set above.
        if (s->window) gtk_widget_destroy(s->window);
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::Impl::TakeSmokeScreenshot() {
  if (!window) return;
  GdkWindow* w = gtk_widget_get_window(window);
  GdkPixbuf* shot =
      w ? gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w))
        : nullptr;
  GError* err = nullptr;
  if (!shot) {
    std::fprintf(stderr, "window: cannot capture the window\n");
    exit_code = 1;
  } else if (!gdk_pixbuf_save(shot, smoke_path.c_str(), "png", &err, nullptr)) {
    std::fprintf(stderr, "window: cannot save %s: %s\n", smoke_path.c_str(),
                 err ? err->message : "unknown error");
    exit_code = 1;
  }
  if (err) g_error_free(err);
  if (shot) g_object_unref(shot);
  gtk_widget_destroy(window);
}

void GtkShell::Impl::FailDialogs(const char* why) {
  std::vector<std::shared_ptr<DialogAnswer>> pending;
  {
    std::lock_guard lock(mu);
    pending.swap(waiting);
  }
  for (auto& answer : pending) answer->Finish(Errorf("%s", why));
}

void GtkShell::Impl::Shutdown() {
  {
    std::lock_guard lock(mu);
    // From here on Post and Choose refuse new work under the same lock, so no caller can join
    // `waiting` after FailDialogs has emptied it. Callers whose ShowChooser task is dropped below
    // are released there too.
    alive = false;
    page_ready = false;
    tasks.clear();
    if (task_source != 0) g_source_remove(task_source);
    task_source = 0;
    flush_posted = false;
  }
  for (guint* id : {&smoke_timer, &smoke_deadline}) {
    if (*id != 0) g_source_remove(*id);
    *id = 0;
  }
  for (auto& [native, answer] : dialogs) {
    // Destroying a native dialog does not drop the reference held since its creation, so the unref
    // must follow.
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
  }
  dialogs.clear();
  FailDialogs(kWindowClosed);
  ForgetDrag();
  if (context) g_object_unref(context);
  context = nullptr;
  g_main_loop_unref(loop);
  loop = nullptr;
  loaded = round_trip = smoke_scheduled = false;
}

GtkShell::GtkShell() : impl_(std::make_unique<Impl>()) {}

GtkShell::~GtkShell() = default;

void GtkShell::SetSmokeScreenshot(std::string png_path) {
  impl_->smoke_path = std::move(png_path);
}

bool GtkShell::CanOpenWindow() {
  return gtk_init_check(nullptr, nullptr);
}

int GtkShell::Run(CallHandler handler, std::function<void()> on_startup,
                  std::function<void()> on_shutdown) {
  Impl& s = *impl_;
  if (!CanOpenWindow()) {
    std::fprintf(stderr, "window: cannot open the display\n");
    return 1;
  }
  s.handler = std::move(handler);
  const char* env = std::getenv(kSmokeEnv);
  if (s.smoke_path.empty() && env) s.smoke_path = env;
  s.exit_code = 0;
  // A smoke run's picture always has the same size.
  s.size_file = s.smoke_path.empty() ? WindowSizeFile() : "";
  s.loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard lock(s.mu);
    s.alive = true;
    s.window_thread = std::this_thread::get_id();
  }
  s.BuildWindow();
  if (on_startup) on_startup();
  s.StartSmokeDeadline();
  webkit_web_view_load_uri(s.view, kPageUrl);
  gtk_widget_show_all(s.window);
  g_main_loop_run(s.loop);

  SaveWindowSize(s.size_file, s.last_size);
  s.Shutdown();
  if (on_shutdown) on_shutdown();
  std::unique_lock lock(s.mu);
  // Must come after Shutdown: a call blocked in a dialog ends only once FailDialogs has answered
  // it, and this wait has no timeout.
  s.calls_done.wait(lock, [&s] { return s.calls_running == 0; });
  s.scripts.clear();  // nothing left is meant for a later window
  return s.exit_code;
}

void GtkShell::Close() {
  impl_->Post([s = impl_.get()] {
    // Checked when the task runs: after two Close calls the second finds the window already null.
    if (s->window) gtk_widget_destroy(s->window);
  });
}

void GtkShell::Invoke(std::function<void()> fn) {
  impl_->Post(std::move(fn));
}

void GtkShell::ExecuteScript(const std::string& script) {
  // Scripts of one flush are evaluated together, so an uncaught error would stop those behind it.
  // The newline before the brace keeps a trailing `//` comment from swallowing it.
  impl_->QueueScript("try {\n" + script + "\n} catch (err) { console.error(err); }");
}

void GtkShell::Emit(const std::string& name, const nlohmann::json& arg) {
  impl_->QueueScript(EventScript(name, arg));
}

void GtkShell::EmitText(const std::string& name, const std::string& json) {
  // The page's script gets ASCII only; other text takes the escaping path of Emit.
  bool ascii = std::all_of(json.begin(), json.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    Shell::EmitText(name, json);
    return;
  }
  // The text is pasted in unparsed as a JavaScript expression, so it must be valid JSON: `[1,2]`
  // reaches the page as an array, not a string.
  impl_->QueueScript("window.__drovelinEmit(" + JsValue(name) + "," + json + ");");
}

void GtkShell::SetWindowSize(int width, int height) {
  impl_->Post([s = impl_.get(), width, height] {
    if (s->window) gtk_window_resize(GTK_WINDOW(s->window), width, height);
  });
}

Result<std::vector<std::string>> GtkShell::OpenMultipleFilesDialog(const std::string& title) {
  return impl_->Choose(title, GTK_FILE_CHOOSER_ACTION_OPEN, true);
}

Result<std::string> GtkShell::OpenDirectoryDialog(const std::string& title) {
  auto paths = impl_->Choose(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false);
  if (!paths.ok()) return paths.error();
  // Cancelling is a success with an empty list, on which front() would be undefined.
  return paths->empty() ? std::string() : paths->front();
}

}  // namespace drovelin
