// A forked child with its own mount namespace (to mount a small tmpfs without touching the
// machine), its own network namespace (ports no other test holds), or without root, for tests
// of full, read-only or forbidden disks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace drovelin::testing {

inline constexpr uid_t kNobody = 65534;

// Failures seen inside a forked child, reported back as text ("" when every check held).
struct ChildChecks {
  std::string failures;
  void Expect(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
  void ExpectEq(const std::string& got, const std::string& want, const std::string& what) {
    Expect(got == want, what + ": got \"" + got + "\", want \"" + want + "\"");
  }
};

enum class ChildSetup { kPrivateMounts, kPrivateNetwork, kNobody };

// Runs `body` in a forked child that has its own mount namespace (so it may mount without
// touching the machine), or its own network namespace with only loopback, up, or has dropped
// root for the unprivileged "nobody". Returns
// the child's report; "SKIP: ..." when the environment does not allow the setup.
// The child keeps only the calling thread: call it before the test starts threads of its own,
// whose locks the child could find held.
std::string RunInChild(ChildSetup setup, const std::function<void(ChildChecks&)>& body);

#define EXPECT_CHILD_OK(report)                         \
  do {                                                  \
    std::string r_ = (report);                          \
    if (r_.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << r_; \
    EXPECT_EQ(r_, "");                                  \
  } while (0)

bool Mount(const std::string& source, const std::string& target, const char* type,
           unsigned long flags, const char* data);
// A tmpfs at `dir` (created first) with mount options such as "size=64k".
bool MountTmpfs(const std::string& dir, const char* options);
// A fresh file system of `bytes` in the file `image`, made by the command `make` (the image's
// path follows it) and mounted at `dir` (created first) with `mount_options` and a loop
// device; false where the tools or a loop device are missing.
bool MountDiskImage(const std::string& image, const std::string& dir, size_t bytes,
                    const std::string& make, const std::string& mount_options);
// The same with ext4.
bool MountExt4Image(const std::string& image, const std::string& dir, size_t bytes);

}  // namespace drovelin::testing
