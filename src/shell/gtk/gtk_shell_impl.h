// Inside of GtkShell, shared by its source files. Fields marked "window thread" are touched only
// on the thread that runs the GTK main loop; the others are guarded by `mu`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/window_size.h"

namespace drovelin {

inline constexpr const char* kWindowTitle = "Drovelin";
// Every control of every page fits at this size; a smaller screen gets a window that fits it,
// and the page scrolls.
inline constexpr int kWindowWidth = 540;
inline constexpr int kWindowHeight = 800;
inline constexpr int kMinWindowWidth = 480;
inline constexpr int kMinWindowHeight = 600;
inline constexpr const char* kPageScheme = "drovelin";
inline constexpr const char* kPageOrigin = "drovelin://app/";
inline constexpr const char* kPageUrl = "drovelin://app/index.html";
// Page scripts kept while the page is not ready (loading); the oldest go first beyond this.
inline constexpr size_t kMaxQueuedScripts = 8192;

// One native dialog's answer, handed from the window thread to the waiting caller.
struct DialogAnswer {
  std::mutex mu;  // guards done and paths
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<std::string>> paths = std::vector<std::string>{};

  void Finish(Result<std::vector<std::string>> result);
  Result<std::vector<std::string>> Wait();
};

struct GtkShell::Impl {
  CallHandler handler;
  std::string smoke_path;

  // Window thread.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  bool loaded = false;      // the page finished loading
  bool round_trip = false;  // a call's answer reached the page
  bool smoke_scheduled = false;
  guint smoke_timer = 0;
  guint smoke_deadline = 0;
  int exit_code = 0;
  std::string size_file;  // where the size is remembered; "" in smoke runs
  WindowSize last_size;   // the size the user last gave the window
  std::vector<std::pair<GtkFileChooserNative*, std::shared_ptr<DialogAnswer>>> dialogs;
  // Paths of the drag in progress: WebKit fetches the text/uri-list while the pointer hovers,
  // before the drop, or right after it.
  GdkDragContext* drag_context = nullptr;  // referenced while held
  std::vector<std::string> drag_paths;
  bool drop_pending = false;

  std::mutex mu;  // guards the fields from here to `waiting`
  std::condition_variable calls_done;
  bool alive = false;       // the main loop runs and accepts work
  bool page_ready = false;  // the bridge of the current document said hello
  // Counts documents, so an answer meant for a page that has since been replaced (whose call
  // numbers start again at 1) is dropped instead of settling an unrelated call.
  uint64_t document = 0;
  std::thread::id window_thread;
  std::vector<std::function<void()>> tasks;
  guint task_source = 0;
  struct PageScript {
    uint64_t document;  // 0: for whichever document is shown
    std::string text;
  };
  std::deque<PageScript> scripts;  // for the page, in order
  bool flush_posted = false;
  int calls_running = 0;
  std::vector<std::shared_ptr<DialogAnswer>> waiting;  // dialogs asked for and not answered

  // Queues `fn` for the window thread; false once the window is gone.
  bool Post(std::function<void()> fn);
  void RunTasks();
  void QueueScript(std::string script, uint64_t for_document = 0);
  void FlushScripts();                                                  // window thread
  void StartCall(int64_t id, std::string method, nlohmann::json args);  // window thread
  void OnMessage(const std::string& text);                              // window thread
  void MaybeSmoke();                                                    // window thread
  void StartSmokeDeadline();                                            // window thread
  void TakeSmokeScreenshot();                                           // window thread
  void FailDialogs(const char* why);
  void Shutdown();  // window thread, after the main loop has ended

  // gtk_window.cc
  void BuildWindow();  // window thread
  void ForgetDrag();   // window thread
  // gtk_dialogs.cc
  Result<std::vector<std::string>> Choose(const std::string& title, GtkFileChooserAction action,
                                          bool multiple);
  void ShowChooser(const std::string& title, GtkFileChooserAction action, bool multiple,
                   std::shared_ptr<DialogAnswer> answer);  // window thread
};

}  // namespace drovelin
