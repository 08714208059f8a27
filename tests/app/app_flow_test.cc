// The application's flows through a recording front end. Every case runs in a private network
// namespace with only loopback, so the sender's LAN announcements reach nothing.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/desktop.h"
#include "app/progress_throttle.h"
#include "scoped_env.h"
#include "support/temp_dir.h"

namespace drovelin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Event {
  std::string name;
  Json arg;
  TimePoint at;  // when the shell got it
};

// Keeps every event the app emits, in arrival order, so a test can wait for one and later look
// back over the whole history. The lock covers the case where a flow emits from its own thread
// while the test reads.
class RecordingShell : public Shell {
 public:
  void Emit(const std::string& name, const Json& arg) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, arg, Clock::now()});
    cv_.notify_all();
  }

  // Waits for an event called `name` (with `arg` when given); false after `timeout`.
  bool WaitFor(const std::string& name, const Json& arg = nullptr, Duration timeout = seconds(60)) {
    std::unique_lock lock(mu_);
    // The search covers the whole history, so an event that came before this call counts too. A
    // second event with the same name and argument therefore cannot be waited for: the first one
    // already satisfies the wait.
    return cv_.wait_for(lock, timeout, [&] { return Find(name, arg) >= 0; });
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    // Returns a copy, so States and LogMessages walk their own list with mu_ released and new
    // events cannot move it under them. They must not hold mu_ when they call this, as the mutex
    // is not recursive.
    return events_;
  }

  Json Last(const std::string& name) {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->name == name) return it->arg;
    }
    // A null result stands for "no such event", which the tests use to prove that something was
    // not emitted. An event that carried a null argument would look the same.
    return nullptr;
  }

  // When the last event called `name` arrived; the epoch when none did.
  TimePoint LastAt(const std::string& name) {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->name == name) return it->at;
    }
    return {};
  }

  // The "state" values in order.
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.name == "state") out.push_back(e.arg.get<std::string>());
    }
    return out;
  }

  std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      // The fallback "" covers a log object without a message; a log argument that is not an
      // object would make value() throw.
      if (e.name == "log") out.push_back(e.arg.value("message", ""));
    }
    return out;
  }

 private:
  // The caller holds mu_. Gives the index of the first match or -1. A null `arg` matches any
  // argument, so an event cannot be searched for by a null argument.
  int Find(const std::string& name, const Json& arg) {
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].name == name && (arg.is_null() || events_[i].arg == arg)) return int(i);
    }
    return -1;
  }

  std::mutex mu_;  // guards events_
  std::condition_variable cv_;
  std::vector<Event> events_;
};

bool BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

class AppFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: unshare needs the privilege checked before it, and loopback must be
    // raised inside the new namespace, not the host's. unshare moves just the calling thread, but
    // threads created from it later inherit the namespace. Each test gets a fresh one, so the
    // fixed port 23000 used below cannot clash with a listener outside.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || !BringLoopbackUp()) {
      GTEST_SKIP() << "needs root for a private network namespace";
    }
    // The certificate and the default save folder live under HOME, so this keeps the tests out of
    // the real home folder. It has to happen before a flow starts.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    fs::create_directories(dir_ / "home");
  }

  std::unique_ptr<App> NewApp(const std::shared_ptr<RecordingShell>& shell, Config cfg = {}) {
    return std::make_unique<App>(std::move(cfg), shell);
  }

  testing::TempDir dir_;
};

TEST(ProgressThrottle, DropsWithinThePeriodButNeverAFinishedFile) {
  ProgressThrottle t;
  TimePoint t0 = Clock::now();
  // The times are offsets from t0. 99 ms lies within 100 ms of both earlier emissions, at 0 and
  // 60, so it is dropped whichever of them the period counts from; 161 ms lies more than 100 ms
  // after both, so it passes either way.
  struct Step {
    int ms;
    int64_t done, size;
    bool emitted;
    int64_t clamped;
  } steps[] = {
      {0, 10, 100, true, 10},      // the first report always goes out
      {50, 20, 100, false, 20},    // within 100 ms
      {60, 100, 100, true, 100},   // a finished file is never dropped
      {99, 5, 0, false, 5},        // size 0 counts as unfinished
      {161, 150, 100, true, 100},  // past the period; bytes clamped to the size
  };
  for (const auto& s : steps) {
    // Admit takes the byte count by reference and may lower it, as with 150 of 100 becoming 100,
    // so each step works on a copy. The clamped value is checked just for reports that go out.
    int64_t done = s.done;
    EXPECT_EQ(t.Admit(done, s.size, t0 + milliseconds(s.ms)), s.emitted) << s.ms;
    if (s.emitted) {
      EXPECT_EQ(done, s.clamped) << s.ms;
    }
  }
}

TEST_F(AppFlowTest, StartMethodsRefuseBadCallsAndKeepTheFlagsClear) {
  auto shell = std::make_shared<RecordingShell>();
  auto app = NewApp(shell);
  EXPECT_TRUE(app->Cancel().ok());  // nothing running
  EXPECT_EQ(app->StartSend({}).message(), "no files selected");
  // Blank and whitespace-only entries do not count as paths, so this list is as empty as the one
  // above. Below, a blank entry beside a real path is skipped without failing the call.
  EXPECT_EQ(app->StartSendMultiple(R"(["  ", ""])").message(), "no files selected");
  EXPECT_FALSE(app->StartSendMultiple("not json").ok());
  EXPECT_EQ(app->StartReceive("", "").message(), "pairing code is required");

  testing::WriteFile(dir_ / "a.txt", "x");
  ASSERT_TRUE(app->StartSendMultiple(R"(["   ", ")" + (dir_ / "a.txt").string() + R"("])").ok());
  ASSERT_TRUE(shell->WaitFor("state", "waiting"));
  // The first send is parked in "waiting" with no receiver, which makes the overlap certain and
  // not a matter of timing.
  EXPECT_EQ(app->StartSend({(dir_ / "a.txt").string()}).message(),
            "send session already in progress");
  ASSERT_TRUE(app->Cancel().ok());
  ASSERT_TRUE(shell->WaitFor("state", "cancelled"));
  // This start follows the "cancelled" event without a WaitIdle between them, so the app must
  // already accept a new send when that event goes out. Clearing the flag later would make this
  // fail with "send session already in progress".
  EXPECT_TRUE(app->StartSend({(dir_ / "a.txt").string()}).ok());
  // An Error converts to true when it holds an error, so EXPECT_FALSE here means that the cancel
  // succeeded.
  EXPECT_FALSE(app->Cancel());
  app->WaitIdle();
  EXPECT_EQ(shell->Last("transferResult"), nullptr);  // a cancelled send has no result
  EXPECT_EQ(app->SendInvite("ABC").message(), "no active sender");
}

TEST_F(AppFlowTest, SendAndReceiveByTypedAddress) {
  // Each small file gets its own length and letter, so mixed-up or cut content shows. File i holds
  // 100 + i bytes of the letter 'a' + i % 26; file 7 is 107 times 'h', which is checked after the
  // transfer.
  for (int i = 0; i < 40; ++i)
    testing::WriteFile(dir_ / "src" / "small" / std::to_string(i),
                       std::string(100 + i, 'a' + i % 26));
  testing::WriteFile(dir_ / "src" / "big.bin", std::string(5 << 20, 'z'));
  // An empty folder has no content to carry it across, so its arrival shows that folders are sent
  // in their own right. It is not part of the 41 files, which are the 40 small ones and big.bin.
  fs::create_directories(dir_ / "src" / "empty");

  auto send_shell = std::make_shared<RecordingShell>();
  auto recv_shell = std::make_shared<RecordingShell>();
  auto sender = NewApp(send_shell);
  auto receiver = NewApp(recv_shell);
  ASSERT_TRUE(sender->StartSend({(dir_ / "src").string()}).ok());
  ASSERT_TRUE(send_shell->WaitFor("state", "waiting"));
  // Read right after "waiting", so the sender must have emitted the pairing code before that
  // state. Otherwise Last gives null and get<std::string>() throws.
  std::string code = send_shell->Last("pairingCode").get<std::string>();
  Json info = send_shell->Last("connectionInfo");
  EXPECT_EQ(info["code"], code);
  EXPECT_EQ(info["lanAddrs"], nullptr);      // loopback only: no LAN address
  EXPECT_EQ(info["relayConnected"], false);  // no relay configured, none connected

  // An empty save folder means the default one under the home folder.
  ASSERT_TRUE(receiver->StartReceiveWithOptions(code, "", "127.0.0.1").ok());
  ASSERT_TRUE(recv_shell->WaitFor("transferResult"));
  ASSERT_TRUE(send_shell->WaitFor("transferResult"));

  Json sent = send_shell->Last("transferResult");
  Json got = recv_shell->Last("transferResult");
  EXPECT_EQ(sent["success"], true) << sent.dump();
  EXPECT_EQ(got["success"], true) << got.dump();
  EXPECT_EQ(sent["filesTransferred"], 41);
  EXPECT_EQ(got["filesTransferred"], 41);
  fs::path save = dir_ / "home" / "Downloads" / "drovelin";
  EXPECT_EQ(got["saveDir"], save.string());
  EXPECT_EQ(testing::ReadFile(save / "src" / "big.bin"), std::string(5 << 20, 'z'));
  EXPECT_EQ(testing::ReadFile(save / "src" / "small" / "7"), std::string(107, 'h'));
  EXPECT_TRUE(fs::is_directory(save / "src" / "empty"));

  // The lists are compared whole: a successful flow adds no closing state, since transferResult
  // reports its end, and a repeated or extra state fails the test.
  EXPECT_EQ(send_shell->States(), (std::vector<std::string>{"scanning", "connecting", "waiting"}));
  EXPECT_EQ(recv_shell->States(), (std::vector<std::string>{"connecting"}));
  Json mode = recv_shell->Last("connectionMode");
  EXPECT_EQ(mode["mode"], "LAN");
  // The address was typed without a port, so 23000 has to be filled in by the receiver. The test
  // of a cancelling peer types the port itself.
  EXPECT_EQ(mode["address"], "tcp://127.0.0.1:23000");
  EXPECT_EQ(send_shell->Last("peerConnected")["type"], "LAN");
  // Both ends of the one TLS session show the same code; nobody was asked to compare it.
  std::string shown = send_shell->Last("peerConnected").value("verificationCode", "");
  // value() gives "" when the key is absent, so the length check also stops two missing codes from
  // passing as equal below.
  EXPECT_EQ(shown.size(), 9u);
  EXPECT_EQ(recv_shell->Last("peerConnected")["verificationCode"], shown);
  EXPECT_EQ(send_shell->Last("verificationRequest"), nullptr);
  // Both ends name the other device and proved the code to each other.
  for (const auto& shell : {send_shell, recv_shell}) {
    Json peer = shell->Last("peerConnected");
    EXPECT_EQ(peer["codeProof"], "pairing code proven") << peer.dump();
    EXPECT_EQ(peer["peerDeviceID"].get<std::string>().size(), 63u) << peer.dump();
  }
  EXPECT_EQ(
      recv_shell->Last("manifest"),
      (Json{{"totalFiles", 41}, {"totalDirs", 0}, {"totalSize", (5 << 20) + 40 * 100 + 780}}));
  // The manifest's 780 is 0 + 1 + ... + 39, the bytes the small files hold beyond 100 each. With
  // the 5 MiB file the total is 5242880 + 4000 + 780 = 5247660. Its totalDirs stays 0 although the
  // empty folder does arrive.
  auto logs = recv_shell->LogMessages();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "━━━━━ ✅ Mode: LAN (tcp://127.0.0.1:23000) ━━━━━"),
            logs.end());

  // The last progress report of the big file always arrives, with its bytes complete.
  bool big_finished = false;
  // Looks through all progress events, because the last one may belong to a small file. Reports
  // may be dropped by the throttle, but one with its bytes complete must get through.
  for (const auto& e : recv_shell->Events()) {
    if (e.name == "progress" && e.arg["currentFile"] == "src/big.bin" &&
        e.arg["currentBytes"] == e.arg["currentTotal"]) {
      big_finished = true;
    }
  }
  EXPECT_TRUE(big_finished);
  sender->WaitIdle();
  receiver->WaitIdle();
}

// The summary's duration covers the content's journey only. Each end's figure must fit between
// its peerConnected event (the scan, the wait and the handshake lie before it) and its result.
TEST_F(AppFlowTest, SummaryDurationLeavesOutScanAndWait) {
  testing::WriteFile(dir_ / "src" / "big.bin", std::string(16 << 20, 'q'));
  auto send_shell = std::make_shared<RecordingShell>();
  auto recv_shell = std::make_shared<RecordingShell>();
  auto sender = NewApp(send_shell);
  auto receiver = NewApp(recv_shell);
  ASSERT_TRUE(sender->StartSend({(dir_ / "src").string()}).ok());
  ASSERT_TRUE(send_shell->WaitFor("state", "waiting"));
  // A user who starts the receiver a little later; this wait must not count.
  std::this_thread::sleep_for(milliseconds(300));
  std::string code = send_shell->Last("pairingCode").get<std::string>();
  ASSERT_TRUE(receiver->StartReceiveWithOptions(code, (dir_ / "out").string(), "127.0.0.1").ok());
  ASSERT_TRUE(recv_shell->WaitFor("transferResult"));
  ASSERT_TRUE(send_shell->WaitFor("transferResult"));
  sender->WaitIdle();
  receiver->WaitIdle();

  // Both ends are checked because each one reports its own duration.
  for (const auto& [end, shell] : {std::pair{"sender", send_shell}, {"receiver", recv_shell}}) {
    SCOPED_TRACE(end);
    Json result = shell->Last("transferResult");
    ASSERT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(result["bytesTransferred"], 16 << 20);
    TimePoint connected = shell->LastAt("peerConnected");
    // LastAt gives the epoch when the event is missing. The window would then be enormous and the
    // upper bound below would pass for almost any duration.
    ASSERT_NE(connected, TimePoint{});
    // The window is kept in microseconds so that its own rounding stays tiny. A window of 12.7 ms
    // allows a duration of 12 ms, as 12000 <= 12700, but not 13 ms. A sender that counted the 300
    // ms pause would overshoot it by about that much.
    auto window = std::chrono::duration_cast<std::chrono::microseconds>(
                      shell->LastAt("transferResult") - connected)
                      .count();
    int64_t ms = result["durationMs"].get<int64_t>();
    EXPECT_GT(ms, 0);  // 16 MiB do not cross in under a millisecond
    EXPECT_LE(ms * 1000, window) << "the duration holds time from before the peer connected";
  }
}

TEST_F(AppFlowTest, WrongCodeFailsTheReceiverWhileTheStrictSenderWaitsForTheRightOne) {
  testing::WriteFile(dir_ / "src" / "a.txt", "only for the right receiver");
  auto send_shell = std::make_shared<RecordingShell>();
  Config strict;
  // With this set, a receiver that fails the code check does not use up the send: the sender goes
  // on waiting, and the second half of the test depends on that.
  strict.RequireCodeProof = true;
  auto sender = NewApp(send_shell, strict);
  ASSERT_TRUE(sender->StartSend({(dir_ / "src" / "a.txt").string()}).ok());
  ASSERT_TRUE(send_shell->WaitFor("state", "waiting"));
  std::string code = send_shell->Last("pairingCode").get<std::string>();
  // The pairing code is not fixed by the test, so the wrong one is chosen against it: "000000",
  // unless that happens to be the real code, and then "000001".
  std::string wrong = code == "000000" ? "000001" : "000000";

  auto wrong_shell = std::make_shared<RecordingShell>();
  auto intruder = NewApp(wrong_shell);
  ASSERT_TRUE(intruder->StartReceiveWithOptions(wrong, (dir_ / "x").string(), "127.0.0.1").ok());
  ASSERT_TRUE(wrong_shell->WaitFor("transferResult"));
  Json failed = wrong_shell->Last("transferResult");
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["error"],
            "The pairing code did not match: check the code shown on the sending device");
  EXPECT_NE(failed["details"].get<std::string>().find("pairing code check failed"),
            std::string::npos)
      << failed.dump();
  EXPECT_FALSE(fs::exists(dir_ / "x" / "a.txt"));
  // The first receiver is finished before the second starts, so the two do not compete for the
  // waiting sender.
  intruder->WaitIdle();

  auto recv_shell = std::make_shared<RecordingShell>();
  auto receiver = NewApp(recv_shell);
  ASSERT_TRUE(receiver->StartReceiveWithOptions(code, (dir_ / "in").string(), "127.0.0.1").ok());
  ASSERT_TRUE(recv_shell->WaitFor("transferResult"));
  ASSERT_TRUE(send_shell->WaitFor("transferResult"));
  EXPECT_EQ(recv_shell->Last("transferResult")["success"], true);
  // The sender was not restarted in between, so this success belongs to the same send that turned
  // the wrong code down.
  EXPECT_EQ(send_shell->Last("transferResult")["success"], true);
  EXPECT_EQ(testing::ReadFile(dir_ / "in" / "a.txt"), "only for the right receiver");
  bool logged = false;
  for (const auto& line : send_shell->LogMessages()) {
    // rfind with position 0 tests for a prefix. The text stops at the colon because the port after
    // it is the connecting side's own and changes from run to run.
    logged = logged || line.rfind("pairing code check failed (connection from 127.0.0.1:", 0) == 0;
  }
  EXPECT_TRUE(logged);
  sender->WaitIdle();
  receiver->WaitIdle();
}

// The cancelling receiver tells the sender before it closes; only that is a peer cancel.
TEST_F(AppFlowTest, PeerThatCancelsIsReportedAsPeerCancelled) {
  { std::ofstream f(dir_ / "huge.bin"); }
  // The ll suffix is needed: 4 GiB is 2^32, which does not fit in a 32-bit int.
  fs::resize_file(dir_ / "huge.bin", 4ll << 30);  // sparse: cheap to make, slow enough to send
  auto send_shell = std::make_shared<RecordingShell>();
  auto recv_shell = std::make_shared<RecordingShell>();
  auto sender = NewApp(send_shell);
  auto receiver = NewApp(recv_shell);
  ASSERT_TRUE(sender->StartSend({(dir_ / "huge.bin").string()}).ok());
  ASSERT_TRUE(send_shell->WaitFor("state", "waiting"));
  std::string code = send_shell->Last("pairingCode").get<std::string>();
  ASSERT_TRUE(
      receiver->StartReceiveWithOptions(code, (dir_ / "out").string(), "127.0.0.1:23000").ok());
  // Cancelling only after a file has started puts the cancel in the middle of the content. An
  // earlier one could end the connection attempt instead, and the sender would have no reached
  // peer to report.
  ASSERT_TRUE(recv_shell->WaitFor("fileStart"));
  EXPECT_FALSE(receiver->Cancel());
  ASSERT_TRUE(recv_shell->WaitFor("state", "cancelled"));
  ASSERT_TRUE(send_shell->WaitFor("transferResult"));
  Json r = send_shell->Last("transferResult");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["peerCancelled"], true) << r.dump();
  EXPECT_EQ(r["reachedPeer"], true) << r.dump();
  EXPECT_EQ(r["error"], "The other device cancelled the transfer") << r.dump();
  EXPECT_NE(r["details"].get<std::string>().find("receiver cancelled"), std::string::npos)
      << r.dump();
  receiver->WaitIdle();
  // The side that cancels gets the "cancelled" state and no result, while the other side gets a
  // failed result with peerCancelled set. Checking after WaitIdle leaves no running flow that
  // could still emit one.
  EXPECT_EQ(recv_shell->Last("transferResult"), nullptr);
}

// With the setting on, both flows stop after the handshake and ask; a "no" fails the flow, a
// Cancel ends the wait as a cancel, and neither writes a file.
TEST_F(AppFlowTest, VerificationWaitsForTheUsersAnswer) {
  testing::WriteFile(dir_ / "src" / "a.txt", "only after a yes");
  struct Case {
    const char* name;
    bool receiver_cancels;  // else the receiver answers "no"
  };
  // Each round builds fresh apps and shells, since the shells' histories would otherwise satisfy
  // the second round's waits with events of the first.
  for (const Case& c : {Case{"no", false}, Case{"cancel", true}}) {
    SCOPED_TRACE(c.name);
    auto send_shell = std::make_shared<RecordingShell>();
    auto recv_shell = std::make_shared<RecordingShell>();
    auto sender = NewApp(send_shell);
    auto receiver = NewApp(recv_shell);
    sender->SetVerifyBeforeTransfer(true);
    receiver->SetVerifyBeforeTransfer(true);
    // An answer given before any question is refused and not stored; a stored "yes" would let a
    // later transfer start unasked.
    EXPECT_EQ(receiver->ConfirmVerificationCode(true).message(),
              "no verification code is waiting for confirmation");
    ASSERT_TRUE(sender->StartSend({(dir_ / "src" / "a.txt").string()}).ok());
    ASSERT_TRUE(send_shell->WaitFor("state", "waiting"));
    std::string code = send_shell->Last("pairingCode").get<std::string>();
    // Each case has its own folder, so the final check cannot be confused by the other case.
    fs::path out = dir_ / (std::string("out-") + c.name);
    ASSERT_TRUE(receiver->StartReceiveWithOptions(code, out.string(), "127.0.0.1").ok());
    ASSERT_TRUE(send_shell->WaitFor("verificationRequest"));
    ASSERT_TRUE(recv_shell->WaitFor("verificationRequest"));
    std::string asked = send_shell->Last("verificationRequest").value("code", "");
    EXPECT_EQ(recv_shell->Last("verificationRequest")["code"], asked);
    EXPECT_EQ(send_shell->Last("peerConnected")["verificationCode"], asked);
    // Both questions are on screen at this point and neither is answered, so a manifest here would
    // mean that the receiver had gone ahead without its user.
    EXPECT_EQ(recv_shell->Last("manifest"), nullptr);  // the manifest waits for the answer

    if (c.receiver_cancels) {
      EXPECT_FALSE(receiver->Cancel());
      ASSERT_TRUE(recv_shell->WaitFor("state", "cancelled"));
    } else {
      ASSERT_TRUE(receiver->ConfirmVerificationCode(false).ok());
      ASSERT_TRUE(recv_shell->WaitFor("transferResult"));
      Json r = recv_shell->Last("transferResult");
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(r["error"], "Transfer interrupted: verification code not confirmed");
    }
    // The sender's question is still open although the receiver has already refused or cancelled,
    // so this "yes" is accepted. It cannot rescue the send: one side's consent is not enough, and
    // the result is a failure.
    ASSERT_TRUE(sender->ConfirmVerificationCode(true).ok());
    ASSERT_TRUE(send_shell->WaitFor("transferResult"));
    EXPECT_EQ(send_shell->Last("transferResult")["success"], false);
    sender->WaitIdle();
    receiver->WaitIdle();
    if (c.receiver_cancels) {
      EXPECT_EQ(recv_shell->Last("transferResult"), nullptr);
    }
    EXPECT_FALSE(fs::exists(out / "a.txt"));
  }
}

// A code that no sender offers: nobody cancelled, the user reads that no sender was found, and
// the connector's own words stay behind it as the details.
TEST_F(AppFlowTest, ACodeWithoutASenderEndsAsNotFoundNeverAsACancel) {
  // The two cases differ in whether a relay is configured, and the message follows that: it names
  // the relays only when there was one to ask. Nothing listens on port 1 in the private namespace,
  // so that relay attempt is refused.
  struct Case {
    const char* name;
    std::vector<std::string> relays;
    const char* text;
  } cases[] = {
      {"no relays",
       {},
       "No sender with this code was found on the network. Check the code and that the sender "
       "is still waiting."},
      {"a relay that does not answer",
       {"127.0.0.1:1"},
       "No sender with this code was found on the network or the relays. Check the code and that "
       "the sender is still waiting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = std::make_shared<RecordingShell>();
    Config cfg;
    cfg.Relays = c.relays;
    auto app = NewApp(shell, cfg);
    // The typed address is reachable but has no sender behind it, so the direct attempt fails as
    // well and the flow has to end by itself.
    ASSERT_TRUE(app->StartReceiveWithOptions("123456", (dir_ / "out").string(), "127.0.0.1").ok());
    ASSERT_TRUE(shell->WaitFor("transferResult"));
    app->WaitIdle();
    Json r = shell->Last("transferResult");
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["peerCancelled"], false);
    EXPECT_EQ(r["reachedPeer"], false);
    EXPECT_EQ(r["error"], c.text) << r.dump();
    EXPECT_NE(r["details"].get<std::string>().find("connection failed"), std::string::npos)
        << r.dump();
    // A search that runs out may stop its remaining attempts internally; none of that may surface
    // as a cancel by the user.
    for (const auto& s : shell->States()) EXPECT_NE(s, "cancelled");
    EXPECT_EQ(shell->Last("peerConnected"), nullptr);
  }
}

// A text sent along with files lands as a plain .txt file beside them.
TEST_F(AppFlowTest, TextSentWithFilesLandsAsATextFileInTheSaveFolder) {
  testing::ScopedEnv tmp("TMPDIR", (dir_ / "tmp").c_str());
  // The folder that TMPDIR names must exist before SaveTextToTemp is called, or there is nowhere
  // to put the note.
  fs::create_directories(dir_ / "tmp");
  testing::WriteFile(dir_ / "src" / "a.txt", "a file");
  auto text = SaveTextToTemp("a short note");
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto send_shell = std::make_shared<RecordingShell>();
  auto recv_shell = std::make_shared<RecordingShell>();
  auto sender = NewApp(send_shell);
  auto receiver = NewApp(recv_shell);
  // SaveTextToTemp yields a path, so the note travels as one more file in the list and needs no
  // handling of its own on the receiving side.
  ASSERT_TRUE(sender->StartSend({(dir_ / "src" / "a.txt").string(), *text}).ok());
  ASSERT_TRUE(send_shell->WaitFor("state", "waiting"));
  std::string code = send_shell->Last("pairingCode").get<std::string>();
  ASSERT_TRUE(receiver->StartReceiveWithOptions(code, (dir_ / "in").string(), "127.0.0.1").ok());
  ASSERT_TRUE(recv_shell->WaitFor("transferResult"));
  EXPECT_EQ(recv_shell->Last("transferResult")["success"], true)
      << recv_shell->Last("transferResult").dump();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "in")) names.push_back(e.path().filename());
  // directory_iterator gives no fixed order, hence the sort. The expected list has a.txt first, so
  // the note's name must sort after it. Comparing the full list also catches leftovers such as a
  // ".partial" file.
  std::sort(names.begin(), names.end());
  std::string note = fs::path(*text).filename();
  EXPECT_TRUE(note.ends_with(".txt")) << note;
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", note}));
  EXPECT_EQ(testing::ReadFile(dir_ / "in" / note), "a short note");
  sender->WaitIdle();
  receiver->WaitIdle();
}

TEST_F(AppFlowTest, ReceiveRefusesACodeThatIsNotSixDigits) {
  // Too short, too long, a letter inside, and three non-ASCII bytes before five digits. That last
  // literal is split because a hex escape takes every hex digit after it, so "\x91" joined to
  // "23456" would be read as one oversized escape.
  for (const char* code : {"12345", "1234567", "12a456",
                           "\xef\xbc\x91"
                           "23456"}) {
    auto shell = std::make_shared<RecordingShell>();
    auto app = NewApp(shell);
    // The start itself succeeds: the format is checked inside the flow and the refusal arrives as
    // a transferResult. An empty code, by contrast, is refused by the start call.
    ASSERT_TRUE(app->StartReceiveWithOptions(code, (dir_ / "out").string(), "").ok());
    ASSERT_TRUE(shell->WaitFor("transferResult")) << code;
    // The comparison is with the whole object, so this early refusal carries just these two keys,
    // without the details or peerCancelled of a failed transfer.
    EXPECT_EQ(shell->Last("transferResult"),
              (Json{{"success", false}, {"error", "Please enter a 6-digit pairing code"}}));
    auto logs = shell->LogMessages();
    // Guards the fixed indexes below; with fewer lines they would read past the end of the vector.
    ASSERT_GE(logs.size(), 3u);
    EXPECT_TRUE(logs[1].starts_with("Device ID: "));
    EXPECT_EQ(logs[2], "Save directory: " + (dir_ / "out").string());
    app->WaitIdle();
  }
}

TEST_F(AppFlowTest, CertificateThatCannotBeStoredEndsTheSend) {
  testing::WriteFile(dir_ / "not-a-folder", "x");
  // HOME now names a regular file, and no folder can be created beneath a file, not even by root,
  // for whom removing write permission would not be enough.
  setenv("HOME", (dir_ / "not-a-folder").c_str(), 1);  // ~/.config cannot be made
  auto shell = std::make_shared<RecordingShell>();
  auto app = NewApp(shell);
  // The file is a valid thing to send, so the start is accepted and the certificate is the only
  // reason left for the flow to fail.
  ASSERT_TRUE(app->StartSend({(dir_ / "not-a-folder").string()}).ok());
  ASSERT_TRUE(shell->WaitFor("transferResult"));
  Json r = shell->Last("transferResult");
  EXPECT_EQ(r["success"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("Failed to load certificate: "))
      << r.dump();
  // The flow must be over before HOME changes back, since setenv may not run while another thread
  // reads the environment.
  app->WaitIdle();
  // The flags are clear again: a new send may start.
  setenv("HOME", (dir_ / "home").c_str(), 1);
  EXPECT_TRUE(app->StartSend({(dir_ / "not-a-folder").string()}).ok());
  EXPECT_FALSE(app->Cancel());
}

TEST_F(AppFlowTest, StartDiscoveryTwiceLeavesOneInstance) {
  auto shell = std::make_shared<RecordingShell>();
  auto app = NewApp(shell);
  // With loopback only there is no usable interface; the start fails cleanly both times or
  // succeeds both times, and a stop after either leaves nothing behind.
  Error first = app->StartDiscovery();
  Error second = app->StartDiscovery();
  // Only the two outcomes are compared, since either one is acceptable here. A second start that
  // tripped over what the first had left open would succeed once and fail once.
  EXPECT_EQ(first.ok(), second.ok()) << first.message() << " / " << second.message();
  app->StopDiscovery();
  // The second stop finds discovery already stopped and must simply return.
  app->StopDiscovery();
}

}  // namespace
}  // namespace drovelin
