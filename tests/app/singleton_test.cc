/*
 * Checks that a second start of the program is refused while the first one runs. Competing starts
 * are real processes: Probe spawns a helper that takes the lock, prints "locked" and holds it
 * until its input closes. ScopedEnv changes the environment before a probe starts, and the probe
 * inherits it, so both sides agree on the lock file. The tests cover the lock in the runtime
 * folder, the one in the home folder, and a lock held by the test process itself.
 */
#include "app/singleton.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace drovelin {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The probe program with pipes on its standard input, output and error.
class Probe {
 public:
  // The copies made by dup2 on 0, 1 and 2 stay open in the probe, while the original descriptors
  // close when it starts.
  Probe() {
    int in[2], out[2], err[2];
    // Close-on-exec, so that no other probe holds these pipes open.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    char* argv[] = {const_cast<char*>(SINGLETON_PROBE), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, SINGLETON_PROBE, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The probe's ends must be closed here: with a write end still open in this process, ReadLine
    // would never see the end of the output and would block.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  // Release has to come before Wait, because the probe runs until its input closes and waiting
  // first would hang.
  ~Probe() {
    Release();
    Wait();
    close(stdout_);
    close(stderr_);
  }
  // Everything the probe writes to `fd` until it closes it or ends the first line.
  static std::string ReadLine(int fd) {
    std::string got;
    char c;
    while (read(fd, &c, 1) == 1) {
      got += c;
      if (c == '\n') break;
    }
    return got;
  }
  std::string Out() { return ReadLine(stdout_); }
  std::string Err() { return ReadLine(stderr_); }
  void Release() {
    if (stdin_ >= 0) close(stdin_);
    // Marks the pipe as closed, so that the destructor's call after an explicit Release does not
    // close a reused descriptor.
    stdin_ = -1;
  }
  // The exit status.
  int Wait() {
    // The process can be reaped only once, so later calls return the remembered status. Death by a
    // signal gives 128 plus its number, such as 137 for signal 9.
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = 0;
    }
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int status_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

const std::string kSecondStart =
    "错误: another Drovelin instance is already running, please close it first\n";

void ExpectOneInstanceAtATime() {
  Probe first;
  // Reading this line waits until the lock is held, so the second probe cannot win the race. The
  // third one starts only after the first has exited.
  ASSERT_EQ(first.Out(), "locked\n");

  Probe second;
  EXPECT_EQ(second.Err(), kSecondStart);
  EXPECT_EQ(second.Out(), "");
  EXPECT_EQ(second.Wait(), 1);

  first.Release();
  EXPECT_EQ(first.Wait(), 0);
  Probe third;
  EXPECT_EQ(third.Out(), "locked\n");
}

TEST(SingleInstance, RuntimeDirLock) {
  TempDir run, home;
  ScopedEnv env_run("XDG_RUNTIME_DIR", run.str().c_str());
  ScopedEnv env_home("HOME", home.str().c_str());
  EXPECT_EQ(singleton::LockFilePath(), (run / "drovelin.lock").string());
  ExpectOneInstanceAtATime();
  EXPECT_TRUE(std::filesystem::exists(run / "drovelin.lock"));
  // With a runtime folder set, the fallback folder in the home must not even be created.
  EXPECT_FALSE(std::filesystem::exists(home / ".drovelin"));
}

TEST(SingleInstance, HomeFolderLockWithoutRuntimeDir) {
  TempDir home;
  ScopedEnv env_run("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv env_home("HOME", home.str().c_str());
  EXPECT_EQ(singleton::LockFilePath(), (home / ".drovelin" / "drovelin.lock").string());
  ExpectOneInstanceAtATime();
}

TEST(SingleInstance, InProcessLockAndErrors) {
  TempDir run;
  ScopedEnv env_run("XDG_RUNTIME_DIR", run.str().c_str());
  // This time the test process holds the lock, and the probe has to be refused just the same.
  ASSERT_TRUE(singleton::Lock().ok());
  {
    Probe other;
    EXPECT_EQ(other.Err(), kSecondStart);
    EXPECT_EQ(other.Wait(), 1);
  }
  singleton::Unlock();
  singleton::Unlock();  // at most once
  {
    Probe other;
    EXPECT_EQ(other.Out(), "locked\n");
  }

  // A lock file that cannot be created: a file stands where the folder should be.
  testing::WriteFile(run / "file", "x");
  ScopedEnv bad("XDG_RUNTIME_DIR", (run / "file").c_str());
  Error err = singleton::Lock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to create mutex: open " +
                               (run / "file" / "drovelin.lock").string() + ": not a directory");
}

}  // namespace
}  // namespace drovelin
