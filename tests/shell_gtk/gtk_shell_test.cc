/*
 * Runs the real GTK window with its web page on a virtual display and checks calls, events,
 * dialogs, window size, reloads and drag and drop. The window loop holds the test's main thread
 * while a driver thread pokes the page by script or event and waits for the page to call back.
 * Those calls land in a locked log, which is how the driver learns what happened in the page. GTK
 * may be touched only on the window's thread, so the driver sends each look at a widget there and
 * waits for the answer.
 */
#include "shell/gtk/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#ifdef DROVELIN_HAVE_XTEST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#endif

#include "shell/gtk/window_size.h"
#include "shell_gtk/xvfb.h"
#include "support/temp_dir.h"

namespace drovelin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// An upper bound only: each wait ends as soon as its condition holds, so a long limit costs time
// just in a failing run.
constexpr auto kWait = 30s;

struct Call {
  std::string method;
  json args;
};

// Every call the page made, in arrival order.
class CallLog {
 public:
  void Add(const std::string& method, const json& args) {
    std::lock_guard lock(mu_);
    calls_.push_back({method, args});
    cv_.notify_all();
  }
  // Takes the lock itself, so it must not be called while mu_ is held.
  size_t Count(const std::string& method) {
    std::lock_guard lock(mu_);
    return std::count_if(calls_.begin(), calls_.end(),
                         [&](const Call& c) { return c.method == method; });
  }
  // The number n counts from the start of the test. The page calls StartDiscovery when it first
  // loads, so a test that waits for a reload asks for 2.
  bool WaitForCount(const std::string& method, size_t n) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (Count(method) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::vector<Call> Snapshot() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls already in the log count, so it does not matter whether the page was faster than the
  // test. Empty means that none came in time.
  std::optional<json> WaitFor(const std::string& method) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, kWait, [&] {
      for (const Call& c : calls_) {
        // The scan does not stop at the first match, so the arguments of the latest call win.
        if (c.method == method) found = c.args;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mu_;  // guards calls_
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

std::vector<std::string> Methods(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const Call& c : calls) out.push_back(c.method);
  return out;
}

// Runs `fn` on the window's thread and returns its value (or `fallback` if the window is gone).
template <class T>
T OnWindow(GtkShell& shell, std::function<T()> fn, T fallback = T()) {
  // Shared with the queued function, because the wait below may give up while that function has
  // still to run; a promise on this stack would be gone by then.
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  shell.Invoke([done, fn] { done->set_value(fn()); });
  // Must not be called on the window's own thread: it would block the loop that has to run fn and
  // end with the fallback.
  if (result.wait_for(kWait) != std::future_status::ready) return fallback;
  return result.get();
}

GtkWindow* FindWindow(const std::string& title) {
  GtkWindow* found = nullptr;
  // The list belongs to the caller but the windows in it do not, so only the list is freed.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    // A window may have no title, and null must not reach the comparison.
    const char* t = gtk_window_get_title(w);
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  }
  g_list_free(all);
  return found;
}

// Polls on the window thread until `fn` says yes.
bool Eventually(GtkShell& shell, std::function<bool()> fn) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    // Each try is a separate trip to the window thread, and the pause is spent on the calling
    // thread, so the window can load and draw in between.
    if (OnWindow<bool>(shell, fn)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here means that the test body does not run, though TearDown still does.
    if (!testing::HaveDisplay()) GTEST_SKIP() << "Xvfb is not available";
    // The window remembers its size under the home folder: a fresh one for every test.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.str().c_str(), 1);
  }
  void TearDown() override {
    // After a skipped SetUp old_home_ is empty, and HOME was never changed.
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }

  // Runs the window; the page's calls go to `answer` (null result when it gives none).
  // `driver` runs on its own thread once the page has started; the window closes after it.
  int RunWindow(std::function<std::optional<Result<json>>(const std::string&, const json&)> answer,
                std::function<void()> driver) {
    // Run blocks the test's thread until the window closes, so whatever drives the window needs
    // another one.
    std::thread drive([&] {
      // The page's first StartDiscovery shows that its script is running. If it never comes, the
      // driver is left out but the window still closes, so Run returns.
      if (calls_.WaitFor("StartDiscovery") && driver) driver();
      shell_.Close();
    });
    int status = shell_.Run(
        [&](const std::string& method, const json& args) -> Result<json> {
          // Logged before it is answered, so a call that fails or takes long can be seen at once.
          calls_.Add(method, args);
          if (answer) {
            // An empty answer falls through to the defaults below, so a test handles only the
            // methods it cares about.
            if (auto r = answer(method, args)) return *r;
          }
          if (method == "CheckNetworkEnvironment") return json::array();
          return json(nullptr);
        },
        [&] { started_ = true; }, [&] { stopped_ = true; });
    // The driver uses this function's arguments by reference, so it has to end before they go.
    drive.join();
    return status;
  }

  drovelin::testing::TempDir home_;
  std::optional<std::string> old_home_;
  GtkShell shell_;
  CallLog calls_;
  bool started_ = false;
  bool stopped_ = false;
};

TEST_F(GtkShellTest, SmokeRunLoadsThePageAndSavesAScreenshot) {
  drovelin::testing::TempDir dir;
  std::string shot = (dir / "home.png").string();
  // Must be set before Run, which takes the picture and then ends by itself.
  shell_.SetSmokeScreenshot(shot);
  // No driver: the smoke run closes the window by itself.
  int status = shell_.Run(
      [&](const std::string& method, const json& args) -> Result<json> {
        calls_.Add(method, args);
        if (method == "CheckNetworkEnvironment") return json::array();
        return json(nullptr);
      },
      nullptr, nullptr);
  EXPECT_EQ(status, 0);
  auto methods = Methods(calls_.Snapshot());
  EXPECT_NE(std::find(methods.begin(), methods.end(), "StartDiscovery"), methods.end());
  EXPECT_NE(std::find(methods.begin(), methods.end(), "CheckNetworkEnvironment"), methods.end());

  ASSERT_TRUE(std::filesystem::exists(shot));
  GError* err = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(shot.c_str(), &err);
  ASSERT_NE(png, nullptr) << (err ? err->message : "");
  // The default size: the home folder is fresh, so no earlier size can be remembered.
  EXPECT_EQ(gdk_pixbuf_get_width(png), 540);
  EXPECT_EQ(gdk_pixbuf_get_height(png), 800);
  // The page was painted: more than one colour in the picture.
  const guchar* px = gdk_pixbuf_read_pixels(png);
  // Rows may be padded, so a row starts at y * stride and not at y * width * channels.
  int stride = gdk_pixbuf_get_rowstride(png);
  int channels = gdk_pixbuf_get_n_channels(png);
  bool varied = false;
  // Samples every 7th row and 5th column, 115 * 108 = 12420 points at most, and stops at the first
  // that differs from the top left pixel.
  for (int y = 0; y < 800 && !varied; y += 7) {
    for (int x = 0; x < 540 && !varied; x += 5) {
      const guchar* p = px + y * stride + x * channels;
      varied = p[0] != px[0] || p[1] != px[1] || p[2] != px[2];
    }
  }
  EXPECT_TRUE(varied);
  g_object_unref(png);
}

TEST_F(GtkShellTest, CallsSettleAndEventsReachThePage) {
  const std::string error_text = "device not found: \"x\" <b>";
  // Holds characters that would end or break a JavaScript string if pasted in raw, along with text
  // beyond ASCII.
  const json payload = {{"text", "quote \" backslash \\ </script> \u2028 line\nbreak 中文 😀"},
                        {"n", -5},
                        {"list", {1.5, nullptr, true}}};
  int status = RunWindow(
      [&](const std::string& method, const json& args) -> std::optional<Result<json>> {
        // The text goes through "%s" so that it is never read as a format itself.
        if (method == "Fail") return Result<json>(Errorf("%s", error_text.c_str()));
        if (method == "Add") return Result<json>(args[0].get<int>() + args[1].get<int>());
        return std::nullopt;
      },
      [&] {
        // Sent before the events, so that the ping listener is there when they arrive. The three
        // snippets turn an event, a failure and a result into further calls, which the log can
        // show.
        shell_.ExecuteScript(R"(
          drovelin.on("ping", (v) => drovelin.call("Echo", v));
          drovelin.call("Fail").catch((e) => drovelin.call("Rejected", e instanceof Error, e.message));
          drovelin.call("Add", 2, 3).then((r) => drovelin.call("Sum", r));
        )");
        shell_.Emit("ping", payload);
        shell_.Emit("ping", std::string("bad \xff byte"));
        // Returning from the driver closes the window, so it must wait for these calls first.
        ASSERT_TRUE(calls_.WaitFor("Rejected"));
        ASSERT_TRUE(calls_.WaitFor("Sum"));
        // The page's own listener: "cancelled" sends it home, which cancels and looks for
        // receivers again, leaving the window at the size the user gave it.
        shell_.Emit("state", "cancelled");
        ASSERT_TRUE(calls_.WaitForCount("StartDiscovery", 2));
      });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(started_);
  EXPECT_TRUE(stopped_);

  std::vector<json> echoes;
  for (const Call& c : calls_.Snapshot()) {
    if (c.method == "Echo") echoes.push_back(c.args);
  }
  // Calls run concurrently, so the two echoes may arrive in either order.
  ASSERT_EQ(echoes.size(), 2u);
  // Puts the echo of the payload first, so the two checks below hold for either order.
  if (echoes[0] != json::array({payload})) std::swap(echoes[0], echoes[1]);
  EXPECT_EQ(echoes[0], json::array({payload}));
  // The bad byte arrives as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(echoes[1], json::array({"bad \xef\xbf\xbd byte"}));
  EXPECT_EQ(calls_.WaitFor("Rejected"), json::array({true, error_text}));
  EXPECT_EQ(calls_.WaitFor("Sum"), json::array({5}));
  auto methods = Methods(calls_.Snapshot());
  auto cancel = std::find(methods.begin(), methods.end(), "Cancel");
  ASSERT_NE(cancel, methods.end());
  // Searched from Cancel onwards, as the StartDiscovery of the first load would satisfy a search
  // from the beginning.
  EXPECT_NE(std::find(cancel, methods.end(), "StartDiscovery"), methods.end());
  EXPECT_EQ(std::find(methods.begin(), methods.end(), "ResetWindowSize"), methods.end());
}

TEST_F(GtkShellTest, WindowHasItsSizeTitleAndBackground) {
  EXPECT_TRUE(GtkShell::CanOpenWindow());
  RunWindow(nullptr, [&] {
    EXPECT_TRUE(Eventually(shell_, [] {
      GtkWindow* w = FindWindow("Drovelin");
      if (!w) return false;
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      GdkRGBA bg;
      webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))), &bg);
      // Large enough for every control of every page.
      return width == 540 && height == 800 && gtk_window_get_resizable(w) && bg.red == 1.0 &&
             bg.green == 1.0 && bg.blue == 1.0 && bg.alpha == 1.0;
    }));
    auto size_is = [&](int want_w, int want_h) {
      // The sizes are captured by value. The window system applies a resize some time after the
      // request, so the size is polled.
      return Eventually(shell_, [=] {
        int width = 0, height = 0;
        gtk_window_get_size(FindWindow("Drovelin"), &width, &height);
        return width == want_w && height == want_h;
      });
    };
    shell_.SetWindowSize(640, 720);
    EXPECT_TRUE(size_is(640, 720));
    // Never below the minimum.
    shell_.SetWindowSize(100, 100);
    // 100 by 100 is raised to the smallest size allowed in each direction.
    EXPECT_TRUE(size_is(480, 600));
    shell_.SetWindowSize(700, 900);
    EXPECT_TRUE(size_is(700, 900));
  });
  // The last size is remembered, and the next window opens at it.
  EXPECT_EQ(LoadWindowSize(WindowSizeFile()), (WindowSize{700, 900}));
  // Uses the same home folder as the first window, so it can find the size saved there.
  GtkShell next;
  // Calls posted before the window runs are dropped: drive it only once it has started.
  std::promise<void> started;
  // Needs its own thread for the same reason as in RunWindow: Run below does not return until
  // Close is called.
  std::thread drive([&] {
    started.get_future().wait();
    EXPECT_TRUE(Eventually(next, [] {
      GtkWindow* w = FindWindow("Drovelin");
      int width = 0, height = 0;
      // Without a window both numbers stay 0, so the check fails and is tried again.
      if (w) gtk_window_get_size(w, &width, &height);
      return width == 700 && height == 900;
    }));
    next.Close();
  });
  next.Run([](const std::string&, const json&) -> Result<json> { return json(nullptr); },
           [&] { started.set_value(); }, nullptr);
  drive.join();
}

TEST(WindowSizeFile, KeepsOnlyUsableSizes) {
  drovelin::testing::TempDir dir;
  std::string path = (dir / "sub" / "window.json").string();
  // Neither the file nor its folder is there yet; that counts as no saved size and not as an
  // error.
  EXPECT_EQ(LoadWindowSize(path), std::nullopt);
  std::filesystem::create_directory(dir / "sub");
  SaveWindowSize(path, {640, 820});
  EXPECT_EQ(LoadWindowSize(path), (WindowSize{640, 820}));
  // In order: nothing at all, not an object, no height, a negative width, a width too large, and a
  // number given as text.
  for (const char* text :
       {"", "[]", "{\"width\":640}", "{\"width\":-1,\"height\":5}",
        "{\"width\":99999,\"height\":800}", "{\"width\":\"640\",\"height\":800}"}) {
    drovelin::testing::WriteFile(path, text);
    EXPECT_EQ(LoadWindowSize(path), std::nullopt) << text;
  }
}

// To be called on the window's thread. The chooser gives away both the list and its strings, so
// both are freed, and the result is sorted so that it can be compared.
std::vector<std::string> Chosen(GtkFileChooser* c) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(c);
  for (GSList* n = names; n; n = n->next) out.emplace_back(static_cast<char*>(n->data));
  g_slist_free_full(names, g_free);
  std::sort(out.begin(), out.end());
  return out;
}

// Moves the chooser to `folder`; true once it shows it.
bool InFolder(GtkFileChooser* c, const std::string& folder) {
  gchar* current = gtk_file_chooser_get_current_folder(c);
  bool there = current && folder == current;
  g_free(current);
  // The chooser loads a folder in the background, so this only starts the move and returns false;
  // a later poll finds the folder shown.
  if (!there) gtk_file_chooser_set_current_folder(c, folder.c_str());
  return there;
}

TEST_F(GtkShellTest, NativeDialogsAnswerTheCallingThread) {
  drovelin::testing::TempDir dir;
  drovelin::testing::WriteFile(dir / "a.txt", "a");
  drovelin::testing::WriteFile(dir / "b.txt", "b");
  const std::vector<std::string> both = {(dir / "a.txt").string(), (dir / "b.txt").string()};
  // These two outlive the driver, because the last dialog call returns only when the window
  // closes, and that happens after the driver has ended. Joining inside the driver would wait for
  // a close that could not come.
  std::optional<Result<std::vector<std::string>>> left_open;
  std::thread last;
  RunWindow(nullptr, [&] {
    // Waits for the dialog titled `title`, prepares it until `ready`, then answers it.
    auto respond = [&](const std::string& title, std::function<bool(GtkFileChooser*)> ready,
                       int response) {
      bool ok = Eventually(shell_, [=] {
        GtkWindow* w = FindWindow(title);
        // Not ready means another try later; checking and answering happen in one step on the
        // window thread, so the selection cannot change in between.
        if (!w || !ready(GTK_FILE_CHOOSER(w))) return false;
        gtk_dialog_response(GTK_DIALOG(w), response);
        return true;
      });
      if (!ok) shell_.Close();  // releases the waiting caller
      return ok;
    };

    // A dialog call blocks its caller until it is answered, so it runs on another thread while the
    // driver answers it.
    auto folder = std::async(std::launch::async, [&] { return shell_.OpenDirectoryDialog("F"); });
    EXPECT_TRUE(respond(
        "F",
        [&](GtkFileChooser* c) {
          return InFolder(c, dir.str()) && Chosen(c) == std::vector<std::string>{dir.str()};
        },
        GTK_RESPONSE_ACCEPT));
    auto chosen = folder.get();
    ASSERT_TRUE(chosen.ok()) << chosen.error().message();
    EXPECT_EQ(*chosen, dir.str());

    auto files =
        std::async(std::launch::async, [&] { return shell_.OpenMultipleFilesDialog("M"); });
    EXPECT_TRUE(respond(
        "M",
        [&](GtkFileChooser* c) {
          if (!InFolder(c, dir.str())) return false;
          // Selects only what has been loaded so far, so it is repeated until both files are
          // chosen.
          gtk_file_chooser_select_all(c);
          return Chosen(c) == both;
        },
        GTK_RESPONSE_ACCEPT));
    auto picked = files.get();
    ASSERT_TRUE(picked.ok()) << picked.error().message();
    std::sort(picked->begin(), picked->end());
    EXPECT_EQ(*picked, both);

    auto cancelled =
        std::async(std::launch::async, [&] { return shell_.OpenDirectoryDialog("C"); });
    EXPECT_TRUE(respond(
        "C", [](GtkFileChooser*) { return true; }, GTK_RESPONSE_CANCEL));
    auto none = cancelled.get();
    // Cancelling is not an error: the call succeeds with an empty path.
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, "");

    // Closing the window releases a caller whose dialog is still open.
    last = std::thread([&] { left_open = shell_.OpenMultipleFilesDialog("Open"); });
    // The dialog must be open before the driver returns, or the close would come too early to test
    // anything.
    EXPECT_TRUE(Eventually(shell_, [] { return FindWindow("Open") != nullptr; }));
  });
  last.join();
  ASSERT_TRUE(left_open.has_value());
  ASSERT_FALSE(left_open->ok());
  EXPECT_EQ(left_open->error().message(), "the window was closed");
}

TEST_F(GtkShellTest, PageCannotNavigateAway) {
  RunWindow(nullptr, [&] {
    // A page that had been left would lose its timer or report another address, so both outcomes
    // fail. The 300 ms give the navigation time to take effect.
    shell_.ExecuteScript(R"(location.href = "drovelin://elsewhere/index.html";
      setTimeout(() => drovelin.call("Where", location.href), 300);)");
    auto where = calls_.WaitFor("Where");
    ASSERT_TRUE(where);
    EXPECT_EQ(*where, json::array({"drovelin://app/index.html"}));
  });
}

TEST_F(GtkShellTest, AnswersForAReplacedPageAreDropped) {
  RunWindow(
      [&](const std::string& method, const json&) -> std::optional<Result<json>> {
        // Slow ends after 800 ms, when the reload has been asked for, and Later takes twice as
        // long so that it is still open when the old answers come. If they were not dropped, one
        // with the same number could settle it with the old text.
        if (method == "Slow") {
          std::this_thread::sleep_for(800ms);
          return Result<json>(json("for the old page"));
        }
        if (method == "Later") {
          std::this_thread::sleep_for(1600ms);
          return Result<json>(json("for the new page"));
        }
        return std::nullopt;
      },
      [&] {
        // The old page's call numbers are reused by the new page after the reload.
        shell_.ExecuteScript(R"(for (let i = 0; i < 5; i++) drovelin.call("Slow");
          location.reload();)");
        // The second StartDiscovery comes from the new page, so Later is sure to be called there.
        ASSERT_TRUE(calls_.WaitForCount("StartDiscovery", 2));
        shell_.ExecuteScript(R"(drovelin.call("Later").then((r) => drovelin.call("Got", r));)");
        auto got = calls_.WaitFor("Got");
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, json::array({"for the new page"}));
      });
}

#ifdef DROVELIN_HAVE_XTEST
// A second window that offers files by drag and drop, like a file manager.
GtkWidget* DragSource(const std::vector<std::string>& uris) {
  GtkWidget* src = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(src), "Source");
  gtk_window_set_default_size(GTK_WINDOW(src), 120, 120);
  gtk_window_move(GTK_WINDOW(src), 700, 100);
  // A drag source needs a window of its own to receive the button press, and an event box has one.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(src), box);
  GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  // The signal handler's own copy, deleted by the notify function below when the handler is
  // disconnected, which happens at the latest with the widget.
  auto* list = new std::vector<std::string>(uris);
  g_signal_connect_data(
      box, "drag-data-get",
      G_CALLBACK(
          +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
            auto* uris = static_cast<std::vector<std::string>*>(user);
            std::vector<gchar*> v;
            for (auto& u : *uris) v.push_back(u.data());
            // GTK expects the array of URIs to end with a null pointer.
            v.push_back(nullptr);
            gtk_selection_data_set_uris(data, v.data());
          }),
      list, [](gpointer p, GClosure*) { delete static_cast<std::vector<std::string>*>(p); },
      GConnectFlags(0));
  gtk_widget_show_all(src);
  return src;
}

// Drags with the real pointer from one screen point to another, as a user would.
void DragPointer(int x0, int y0, int x1, int y1) {
  // A connection of its own, so the driver thread does not share the one GTK uses on the window
  // thread.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    // Sends the buffered event at once; the pause lets source and target react before the pointer
    // moves on.
    XFlush(d);
    std::this_thread::sleep_for(30ms);
  };
  move(x0, y0);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  constexpr int kSteps = 25;
  // GTK begins a drag only after the pointer has moved some way with the button held, so the path
  // is walked in steps. From x 760 to 250, the first step adds -510 * 1 / 25 = -20 and lands on
  // 740; the last lands on the end point.
  for (int i = 1; i <= kSteps; ++i) {
    move(x0 + (x1 - x0) * i / kSteps, y0 + (y1 - y0) * i / kSteps);
  }
  // Stays on the target a little longer before the button is let go.
  move(x1, y1);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
}

TEST_F(GtkShellTest, DroppedFilesReachThePageAsPaths) {
  drovelin::testing::TempDir dir;
  drovelin::testing::WriteFile(dir / "one file.txt", "1");
  drovelin::testing::WriteFile(dir / "two.txt", "2");
  const std::vector<std::string> paths = {(dir / "one file.txt").string(),
                                          (dir / "two.txt").string()};
  std::vector<std::string> uris;
  for (const auto& p : paths) {
    // Escapes the space in "one file.txt", so the test also covers decoding on the way back.
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* source = nullptr;
  RunWindow(nullptr, [&] {
    shell_.ExecuteScript(R"(drovelin.on("fileDrop", (p) => drovelin.call("Dropped", p));)");
    source = OnWindow<GtkWidget*>(shell_, [&] { return DragSource(uris); });
    std::pair<int, int> target;
    ASSERT_TRUE(Eventually(shell_, [&] {
      GtkWindow* w = FindWindow("Drovelin");
      GtkWindow* s = FindWindow("Source");
      // Before it is mapped, the window has no place on the screen to ask for.
      if (!w || !s || !gtk_widget_get_mapped(GTK_WIDGET(s))) return false;
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &target.first, &target.second);
      return true;
    }));
    int sx = 0, sy = 0;
    OnWindow<bool>(shell_, [&] {
      gdk_window_get_origin(gtk_widget_get_window(source), &sx, &sy);
      return true;
    });
    // Origins are screen positions, as the fake pointer needs. 60 is the middle of the source,
    // which is 120 wide, and 250 by 350 lies well inside the 540 by 800 window.
    DragPointer(sx + 60, sy + 60, target.first + 250, target.second + 350);
    auto dropped = calls_.WaitFor("Dropped");
    ASSERT_TRUE(dropped);
    // The listener gets all paths as a single argument, in the order they were offered.
    EXPECT_EQ(*dropped, json::array({paths}));
  });
}
#endif  // DROVELIN_HAVE_XTEST

}  // namespace
}  // namespace drovelin
