/*
 * Runs test code in a forked child with its own mounts, its own network or no privileges, and sets
 * up disks for such tests. RunInChild prepares the child, runs the body and sends its failure text
 * through a pipe; an empty report means success. The mount helpers return false on failure,
 * leaving the caller to skip or fail.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace drovelin::testing {
namespace {

// A new network namespace starts with its loopback down.
bool LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // The current flags were read first, so that this adds IFF_UP and keeps the rest.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return up;
}

}  // namespace

std::string RunInChild(ChildSetup setup, const std::function<void(ChildChecks&)>& body) {
  int fds[2];
  // Close-on-exec: a helper the child starts (a FUSE daemon) must not keep the report open.
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    ChildChecks checks;
    bool ready = true;
    if (setup == ChildSetup::kPrivateMounts) {
      // Mounts may be shared with the parent's namespace even after unshare; making the whole tree
      // private keeps the child's mounts from spreading back.
      ready = unshare(CLONE_NEWNS) == 0 &&
              mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    } else if (setup == ChildSetup::kPrivateNetwork) {
      ready = unshare(CLONE_NEWNET) == 0 && LoopbackUp();
    } else {
      ready = setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
    }
    if (!ready) {
      checks.failures = std::string("SKIP: child setup: ") + std::strerror(errno);
    } else {
      body(checks);
    }
    (void)!write(fds[1], checks.failures.data(), checks.failures.size());
    // _exit skips the exit handlers and buffered output copied from the parent, which would
    // otherwise run or print twice.
    _exit(0);
  }
  // While the parent held its own write end, the read loop would never see the end.
  close(fds[1]);
  std::string report;
  char buf[4096];
  // Read to the end before waiting: a report larger than the pipe's buffer would block the child
  // for good.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "child died\n";
  return report;
}

bool Mount(const std::string& source, const std::string& target, const char* type,
           unsigned long flags, const char* data) {
  return mount(source.c_str(), target.c_str(), type, flags, data) == 0;
}

bool MountTmpfs(const std::string& dir, const char* options) {
  std::filesystem::create_directories(dir);
  return Mount("tmpfs", dir, "tmpfs", 0, options);
}

bool MountDiskImage(const std::string& image, const std::string& dir, size_t bytes,
                    const std::string& make, const std::string& mount_options) {
  std::filesystem::create_directories(dir);
  std::ofstream(image).close();
  std::filesystem::resize_file(image, bytes);
  const std::string mkfs = make + " '" + image + "' >/dev/null 2>&1";
  const std::string mount =
      "mount " + mount_options + " -o loop '" + image + "' '" + dir + "' >/dev/null 2>&1";
  return std::system(mkfs.c_str()) == 0 && std::system(mount.c_str()) == 0;
}

bool MountExt4Image(const std::string& image, const std::string& dir, size_t bytes) {
  return MountDiskImage(image, dir, bytes, "mkfs.ext4 -q -F", "");
}

}  // namespace drovelin::testing
