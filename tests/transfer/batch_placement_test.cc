// Where the writers of a batch put its files, through a held folder or by path: a file appears
// whole or not at all, an existing one stays until replaced, modes come out exact under any
// umask, and a stale partial file is cleaned up wherever one really exists.
#include "transfer/batch_placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/xattr.h>
#endif

#include <cstring>
#include <filesystem>
#include <functional>

#include "core/strings.h"
#include "platform/file.h"
#ifndef _WIN32
#include "support/child_process.h"
#endif
#include "support/temp_dir.h"
#include "transfer/receiver_paths.h"
#include "transfer/support/session_harness.h"

namespace drovelin::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kTime = 1600000000;

// Temporary files of a batch or of a streamed file left in `dir`.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

#ifndef _WIN32
// Gives `dir` a default ACL (owner rwx, group r-x, others nothing): files created in it get
// their mode from the ACL instead of the umask.
bool SetDefaultAclWithoutOthers(const fs::path& dir) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  constexpr uint32_t kNoId = 0xffffffff;
  struct {
    uint32_t version = 2;
    Entry entries[3] = {{0x01, 7, kNoId}, {0x04, 5, kNoId}, {0x20, 0, kNoId}};
  } acl;
  return setxattr(dir.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) == 0;
}

#endif

// One file placed by PlaceBatchFile into a folder that is prepared, opened and then changed.
TEST(BatchPlacement, AppearsWholeOrNotAtAll) {
  struct Case {
    const char* what;
    bool hold;
    std::function<void(const fs::path& dir)> before;     // the folder before it is opened
    std::function<void(const fs::path& dir)> meanwhile;  // after it was opened
    bool placed;
  };
  const auto nothing = [](const fs::path&) {};
  const auto file_taken = [](const fs::path& d) { MakeFile(d / "f", 5, 9, 0600, 1000); };
  const Case cases[] = {
      {"free name, held folder", true, nothing, nothing, true},
      {"free name, by path", false, nothing, nothing, true},
      {"name taken by a file, held folder", true, file_taken, nothing, true},
      {"name taken by a file, by path", false, file_taken, nothing, true},
      {"name taken by a folder", true,
       [](const fs::path& d) { fs::create_directories(d / "f" / "inner"); }, nothing, false},
      {"folder removed after it was opened", true, nothing,
       [](const fs::path& d) { fs::remove(d); }, false},
      {"folder removed, by path", false, nothing, [](const fs::path& d) { fs::remove(d); }, false},
  };
  SmallFileBatchEntry entry{"f", 3000, kTime, 0640, {}};
  const std::string data = Pattern(3000, 4);
  entry.Data.assign(data.begin(), data.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp / "d";
    fs::create_directories(dir);
    c.before(dir);
    const auto before = Snapshot(tmp.path());
    BatchFolder folder(dir.string(), c.hold);
    c.meanwhile(dir);
    const auto untouched = Snapshot(tmp.path());

    Error err = PlaceBatchFile(folder, (dir / "f").string(), entry, 022);
    EXPECT_EQ(!err, c.placed) << err.message();
    if (c.placed) {
      auto after = Snapshot(tmp.path());
      EXPECT_EQ(after["d/f"], (Meta{false, data, ShownMode(0640), kTime}));
      after.erase("d/f");
      auto rest = before;
      rest.erase("d/f");
      EXPECT_EQ(after, rest);
    } else {
      EXPECT_EQ(Snapshot(tmp.path()), untouched);
    }
    EXPECT_TRUE(Leftovers(tmp.path()).empty());
  }
}

class BatchSessionTest : public ::testing::Test {
 protected:
  fs::path src() const { return tmp_ / "src"; }
  fs::path out() const { return tmp_ / "out"; }

  // Sends the folder src()/d into out().
  SessionErrors Send() {
    auto s = NewSimpleSender({(src() / "d").string()}, nullptr, DummyCert());
    auto r = NewSimpleReceiver(out().string(), DummyCert());
    EXPECT_TRUE(s.ok() && r.ok());
    sender_ = *s;
    receiver_ = *r;
    fs::create_directories(out());
    return RunSession(*sender_, *receiver_);
  }

  TempDir tmp_;
  SimpleSenderPtr sender_;
  SimpleReceiverPtr receiver_;
};

#ifndef _WIN32  // permission bits, umasks and ACLs
// The sender's modes arrive exactly, whatever the umask strips and whether a default ACL of
// the folder takes the umask's place.
TEST_F(BatchSessionTest, ModesArriveExactUnderAnyUmask) {
  const uint32_t modes[] = {0777, 0755, 0666, 0644, 0640, 0600, 0400, 0};
  for (size_t i = 0; i < std::size(modes); ++i) {
    MakeFile(src() / "d" / Sprintf("m%03o", modes[i]), 100 + i, static_cast<int>(i), modes[i],
             kTime + static_cast<int64_t>(i));
  }
  struct Case {
    mode_t umask;
    bool acl;
  } cases[] = {{022, false}, {077, false}, {0, false}, {022, true}, {077, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("umask %03o%s", c.umask, c.acl ? ", default ACL" : ""));
    fs::remove_all(out());
    fs::create_directories(out() / "d");
    if (c.acl && !SetDefaultAclWithoutOthers(out() / "d")) {
      GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    }
    std::string report = RunInChild(ChildSetup::kPrivateMounts, [&](ChildChecks& check) {
      umask(c.umask);
      auto errs = Send();
      check.ExpectEq(errs.send.message(), "", "sender error");
      check.ExpectEq(errs.recv.message(), "", "receiver error");
      check.Expect(Snapshot(out() / "d") == Snapshot(src() / "d"), "files differ");
    });
    EXPECT_CHILD_OK(report);
  }
}

#endif

// A stale partial file beside a file that now arrives through a batch is removed, in a folder
// that existed before the session and under a name too long for a plain ".partial"; partial
// files of other names stay.
TEST_F(BatchSessionTest, RemovesStalePartialsThatExist) {
  const std::string long_name(250, 'n');
  for (const std::string& name : {std::string("a.txt"), long_name, std::string("b.txt")}) {
    MakeFile(src() / "d" / name, 100, 1);
  }
  MakeFile(src() / "d" / "sub" / "c.txt", 100, 2);
  const fs::path stale[] = {out() / "d" / "a.txt.partial",
                            PartialPathFor((out() / "d" / long_name).string()),
                            out() / "d" / "sub" / "c.txt.partial"};
  for (const fs::path& p : stale) MakeStamped(p, "old", 1000);
  MakeStamped(out() / "d" / "other.partial", "kept", 1000);

  auto errs = Send();
  ASSERT_FALSE(errs.send) << errs.send.message();
  ASSERT_FALSE(errs.recv) << errs.recv.message();
  for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(ReadFile(out() / "d" / "other.partial"), "kept");
  auto got = Snapshot(out() / "d");
  got.erase("other.partial");
  EXPECT_EQ(got, Snapshot(src() / "d"));
}

// A folder that cannot be made fails exactly its own files, each reported, and the batch's
// other files are placed.
TEST_F(BatchSessionTest, FolderThatCannotBeMadeFailsOnlyItsFiles) {
  MakeFile(src() / "d" / "ok1", 10, 1);
  MakeFile(src() / "d" / "blocked" / "x", 10, 2);
  MakeFile(src() / "d" / "blocked" / "y", 10, 3);
  MakeFile(src() / "d" / "ok2", 10, 4);
  MakeFile(out() / "d" / "blocked", 3, 5);  // a file where the folder should be

  auto errs = Send();
  EXPECT_TRUE(errs.recv.message().starts_with("2 of 4 files not placed (first: d/blocked/x: "))
      << errs.recv.message();
  EXPECT_EQ(receiver_->FilesReceived, 2);
  EXPECT_EQ(ReadFile(out() / "d" / "ok1"), Pattern(10, 1));
  EXPECT_EQ(ReadFile(out() / "d" / "ok2"), Pattern(10, 4));
  EXPECT_EQ(ReadFile(out() / "d" / "blocked"), Pattern(3, 5));
  EXPECT_TRUE(Leftovers(out()).empty());
}

}  // namespace
}  // namespace drovelin::testing
