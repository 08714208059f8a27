/*
 * Checks how a command line becomes a command with options or a one-line error, and what
 * TerminalShell writes for the events it is given. The simpler output tests hand the shell a
 * temporary file, emit events, rewind and compare the bytes. The tests about flushing and threads
 * use a pipe instead, where a line counts only once a reader can get it. Expected JSON has the
 * keys inside data in alphabetical order, as nlohmann::json writes them.
 */
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "shell/cli/cli_args.h"
#include "shell/cli/terminal_shell.h"

namespace drovelin {
namespace {

TEST(CliArgs, CommandsAndOneLineErrors) {
  // Command and error are both compared, so a good command line must also leave the error empty.
  // Paths are checked for existence while parsing, which is why "/" serves as a file that is there
  // everywhere. A plain --invite does not take the next word as its name: "/" stays a path, or the
  // case would end in "no files given". An empty value and a missing one give different errors, as
  // --text= and --text show.
  struct Case {
    std::vector<std::string> args;
    CliCommand command;
    std::string error;
  } cases[] = {
      {{}, CliCommand::kWindow, ""},
      {{"--version"}, CliCommand::kVersion, ""},
      {{"--help"}, CliCommand::kHelp, ""},
      {{"id"}, CliCommand::kId, ""},
      {{"--browser", "--port", "8123"}, CliCommand::kBrowser, ""},
      {{"send", "/"}, CliCommand::kSend, ""},
      {{"send"}, CliCommand::kError, "send: no files given"},
      {{"send", "--invite", "/"}, CliCommand::kSend, ""},
      {{"send", "--text", "hello"}, CliCommand::kSend, ""},
      {{"send", "--text="}, CliCommand::kError, "send: --text needs a text"},
      {{"send", "--text"}, CliCommand::kError, "send: --text needs a value"},
      {{"send", "--invite=", "/"}, CliCommand::kError, "send: --invite= needs a device name"},
      {{"send", "/no/such/path"},
       CliCommand::kError,
       "send: /no/such/path: no such file or directory"},
      {{"receive", "123456", "--dir", "/tmp", "--addr=10.0.0.2:23000"}, CliCommand::kReceive, ""},
      {{"receive", "12345"}, CliCommand::kError, "receive: the pairing code must be six digits"},
      {{"receive", "12a456"}, CliCommand::kError, "receive: the pairing code must be six digits"},
      {{"receive", "--wait"}, CliCommand::kReceive, ""},
      {{"receive", "123456", "--wait"},
       CliCommand::kError,
       "receive: give a pairing code or --wait, not both"},
      {{"receive", "123456", "--dir"}, CliCommand::kError, "receive: --dir needs a value"},
      {{"frobnicate"}, CliCommand::kError, "unknown command frobnicate"},
  };
  for (const auto& c : cases) {
    CliArgs a = ParseArgs(c.args);
    // Names only the first word, so several cases share a label.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(a.command, c.command) << label;
    EXPECT_EQ(a.error, c.error) << label;
  }
  // A value may follow its option as the next word or after an equals sign; both forms are used
  // here.
  CliArgs r = ParseArgs({"receive", "123456", "--dir", "/tmp", "--addr=10.0.0.2:23000", "--json"});
  EXPECT_EQ(r.code, "123456");
  EXPECT_EQ(r.dir, "/tmp");
  EXPECT_EQ(r.addr, "10.0.0.2:23000");
  EXPECT_TRUE(r.json);
  EXPECT_FALSE(r.strict);
  // Flags are accepted before the code or path as well as after it.
  EXPECT_TRUE(ParseArgs({"receive", "--strict", "123456"}).strict);
  EXPECT_TRUE(ParseArgs({"send", "--strict", "/"}).strict);
  CliArgs s = ParseArgs({"send", "--invite=office-pc", "/"});
  EXPECT_TRUE(s.invite);
  EXPECT_EQ(s.invite_alias, "office-pc");
  EXPECT_EQ(s.paths, std::vector<std::string>{"/"});
  EXPECT_FALSE(s.verify);
  EXPECT_TRUE(ParseArgs({"send", "--verify", "/"}).verify);
  EXPECT_TRUE(ParseArgs({"receive", "123456", "--verify"}).verify);
  EXPECT_TRUE(ParseArgs({"receive", "--verify", "--wait"}).verify);
  EXPECT_TRUE(ParseArgs({"receive", "123456", "--verbose"}).verbose);
  EXPECT_TRUE(ParseArgs({"send", "--verbose", "/"}).verbose);
  EXPECT_FALSE(ParseArgs({"send", "/"}).verbose);
}

// Every output mode shows the code once connected; only the terminal makes it stand out.
TEST(TerminalShell, ConnectionEventShowsTheVerificationCode) {
  // The plain and terminal texts are the whole output expected, while the JSON text is only its
  // first line.
  struct Case {
    OutputMode mode;
    const char* shown;
  } cases[] = {
      {OutputMode::kPlain, "Verification code: 0123 4567\n"},
      {OutputMode::kTerminal, "Verification code: \033[1m0123 4567\033[0m\n"},
      {OutputMode::kJson,
       "{\"event\":\"peerConnected\",\"data\":{\"addr\":\"127.0.0.1:23000\",\"type\":\"LAN\","
       "\"verificationCode\":\"0123 4567\"}}\n"},
  };
  for (const Case& c : cases) {
    FILE* out = std::tmpfile();
    TerminalShell shell(c.mode, out);
    std::string asked;
    // Set before any event, so that the verificationRequest below finds it.
    shell.SetVerificationHandler([&](const std::string& code) { asked = code; });
    shell.Emit("peerConnected",
               {{"type", "LAN"}, {"addr", "127.0.0.1:23000"}, {"verificationCode", "0123 4567"}});
    shell.Emit("peerConnected", {{"type", "LAN"}, {"addr", "x"}});  // no code: nothing shown
    shell.Emit("verificationRequest", {{"code", "0123 4567"}});
    // A stream opened for update needs repositioning between writing and reading; this also
    // flushes what is still buffered.
    std::rewind(out);
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    std::string text(buf, n);
    // JSON mode writes lines for the later events too, so only the beginning can be compared in
    // every mode.
    EXPECT_EQ(text.substr(0, std::strlen(c.shown)), c.shown);
    if (c.mode != OutputMode::kJson) {
      EXPECT_EQ(text, c.shown);
    }
    // The handler is asked in all three modes, JSON included.
    EXPECT_EQ(asked, "0123 4567");
  }
}

TEST(TerminalShell, ProgressLineAndEta) {
  // Sizes count in steps of 1024, so 5 << 20 bytes show as 5.00 MB. Half of a bar ten wide is five
  // marks, and the 5 MB left at 2 MB/s take 2.5 seconds, shown as 0:03.
  EXPECT_EQ(TerminalShell::ProgressLine(5 << 20, 10 << 20, 2 << 20, 10),
            "[#####-----]  50.0%  5.00 MB / 10.00 MB  2.00 MB/s  ETA 0:03");
  // A zero total and a zero speed must not be divided by: the share shows as 0.0% and the time as
  // unknown.
  EXPECT_EQ(TerminalShell::ProgressLine(0, 0, 0, 4), "[----]   0.0%  0 B / 0 B  0 B/s  ETA --:--");
  // 3725 is 1 * 3600 + 2 * 60 + 5; the hour appears because there is one.
  EXPECT_EQ(TerminalShell::FormatEta(3725), "1:02:05");
  // A negative number of seconds stands for an unknown time.
  EXPECT_EQ(TerminalShell::FormatEta(-1), "--:--");
}

TEST(TerminalShell, JsonModeWritesOneObjectPerEventAndEndsOnTheResult) {
  FILE* out = std::tmpfile();
  TerminalShell shell(OutputMode::kJson, out);
  shell.Emit("state", "waiting");
  shell.Emit("transferResult", {{"success", false}, {"error", "Transfer interrupted: x"}});
  // The result came before anyone waited, so the shell has to keep it for a later call.
  auto outcome = shell.WaitForOutcomeFor(std::chrono::seconds(1));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->error, "Transfer interrupted: x");
  std::rewind(out);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n),
            "{\"event\":\"state\",\"data\":\"waiting\"}\n"
            "{\"event\":\"transferResult\",\"data\":{\"error\":\"Transfer interrupted: "
            "x\",\"success\":false}}\n");
}

// A JSON-mode shell writing into a pipe, and the lines as a reader of the pipe gets them.
class JsonPipe {
 public:
  JsonPipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_fd_ = fds[0];
    out_ = fdopen(fds[1], "w");
    // Built last because the shell needs the open stream; the optional allows for that and for
    // ending it early in the destructor.
    shell_.emplace(OutputMode::kJson, out_);
  }
  ~JsonPipe() {
    // The order matters: the shell may use the stream until it is gone, fclose then flushes and
    // closes the write end, and the read end goes last, since writing to a pipe without a reader
    // raises SIGPIPE.
    shell_.reset();
    std::fclose(out_);
    close(read_fd_);
  }
  TerminalShell& shell() { return *shell_; }

  // The next whole line; "" when none came within a minute (a lost or stuck line).
  std::string NextLine() {
    while (true) {
      // One read can bring several lines, so those already held are handed out before the pipe is
      // asked again.
      size_t nl = got_.find('\n');
      if (nl != std::string::npos) {
        std::string line = got_.substr(0, nl);
        got_.erase(0, nl + 1);
        return line;
      }
      pollfd p{read_fd_, POLLIN, 0};
      // Poll returns 1 only when there is something to read or the other end has closed; 0 is the
      // timeout and -1 an error.
      if (poll(&p, 1, 60'000) != 1) return "";
      char buf[65536];
      ssize_t n = read(read_fd_, buf, sizeof buf);
      // Zero means that the write end is closed, so an unfinished last line is never returned.
      if (n <= 0) return "";
      got_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int read_fd_ = -1;
  FILE* out_ = nullptr;
  std::optional<TerminalShell> shell_;
  // Bytes read but not yet returned. There is no lock, so only one thread at a time may call
  // NextLine.
  std::string got_;
};

TEST(TerminalShell, JsonLinesOfFileEventsArriveInOrderWithoutAFlushOfTheirOwn) {
  JsonPipe pipe;
  // Holds one of each troublesome kind: quotes, a backslash, a tab, a control character and a byte
  // that is not valid UTF-8.
  const std::string odd = "dir/a \"q\" \\ \t\x01 \xff.txt";
  // EmitText takes data that is already JSON text, while Emit takes a value and serializes it;
  // both must keep their place in one order.
  pipe.shell().EmitText("fileStart", "{\"relPath\":\"x\"}");
  pipe.shell().Emit("log", {{"message", odd}});
  pipe.shell().EmitText("fileComplete", "{\"n\":1}");
  pipe.shell().EmitText("fileComplete", "{\"n\":2}");
  EXPECT_EQ(pipe.NextLine(), "{\"event\":\"fileStart\",\"data\":{\"relPath\":\"x\"}}");
  // Bytes that are not UTF-8 are replaced rather than ending the program.
  EXPECT_EQ(pipe.NextLine(),
            "{\"event\":\"log\",\"data\":{\"message\":\"dir/a \\\"q\\\" \\\\ \\t\\u0001 "
            "\xef\xbf\xbd.txt\"}}");
  // The last lines come although nothing follows them: the program may now wait for long.
  EXPECT_EQ(pipe.NextLine(), "{\"event\":\"fileComplete\",\"data\":{\"n\":1}}");
  EXPECT_EQ(pipe.NextLine(), "{\"event\":\"fileComplete\",\"data\":{\"n\":2}}");
}

TEST(TerminalShell, JsonLinesFromManyThreadsAreWholeAndNoneIsLost) {
  constexpr int kThreads = 4;
  constexpr int kEach = 3000;
  JsonPipe pipe;
  // For each writer, the number its next line should have. A lost, doubled or swapped line breaks
  // the match.
  std::vector<int> next(kThreads, 0);
  // Reading starts before the writers, because a pipe holds only so much and full writers would
  // block until someone reads.
  std::thread reader([&] {
    for (int i = 0; i < kThreads * kEach; ++i) {
      // Exceptions are off, so a torn line, or the "" after a timeout, gives a discarded value
      // that fails the object check.
      auto j = nlohmann::json::parse(pipe.NextLine(), nullptr, false);
      ASSERT_TRUE(j.is_object()) << "line " << i;
      int t = j["data"]["t"];
      ASSERT_EQ(j["data"]["k"], next[t]) << "thread " << t;  // each thread's lines in order
      ++next[t];
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t.
    writers.emplace_back([&pipe, t] {
      for (int k = 0; k < kEach; ++k) {
        pipe.shell().EmitText("fileComplete", nlohmann::json{{"t", t}, {"k", k}}.dump());
      }
    });
  }
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST(TerminalShell, TextEventsInTheTerminalAreHandledLikeTheirTrees) {
  struct Case {
    OutputMode mode;
    const char* shown;
  } cases[] = {
      {OutputMode::kPlain, "hello\n! careful\n"},
      {OutputMode::kTerminal, "hello\n! careful\n"},
  };
  for (const Case& c : cases) {
    FILE* out = std::tmpfile();
    {
      // Lives in its own block so that the shell has ended before the file is read back.
      TerminalShell shell(c.mode, out);
      shell.EmitText("fileStart", "{\"relPath\":\"x\",\"size\":1,\"index\":1,\"total\":1}");
      // Only log and toast show up, the toast with "! " before it; the two file events around them
      // print nothing here.
      shell.EmitText("log", "{\"message\":\"hello\"}");
      shell.EmitText("fileComplete", "{\"info\":{\"name\":\"x\"}}");
      shell.EmitText("toast", "{\"message\":\"careful\"}");
    }
    std::rewind(out);
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, n), c.shown);
  }
}

}  // namespace
}  // namespace drovelin
