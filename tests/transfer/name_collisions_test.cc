// Two files of one transfer whose names become one name in the save folder: the local rules
// make them safe ("a:b" and "a_b"), or the system tells names apart without regard to case.
// The first file stays as it came; the second is refused and counted as not placed, on the
// single-file path and in batches, and never written over the first or skipped in its place.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/strings.h"
#include "core/sys.h"
#include "protocol/crc32.h"
#include "protocol/small_files.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/child_process.h"
#endif
#include "transfer/claimed_paths.h"
#include "transfer/receiver_paths.h"
#include "transfer/support/session_harness.h"

namespace drovelin::testing {
namespace {

namespace fs = std::filesystem;

constexpr bool kWindowsRules = kLocalPathRules == PathRules::kWindows;
constexpr int64_t kTime = 1600000000;

struct Pair {
  std::string first, second;
  bool collide_exact, collide_case_blind;
};

const Pair kPairs[] = {
    {"a:b.txt", "a_b.txt", true, true},
    {"x/./y.txt", "x/y.txt", true, true},
    {"Read.me", "READ.ME", false, true},
    {"\xC3\x84rger.txt", "\xC3\xA4rger.txt", false, true},  // "Ärger" and "ärger"
    {"dots.", "dots", false, true},
    {"one.txt", "two.txt", false, false},
};

// The sender's content of a file. Where both names of a pair are of one length, a file already
// there matches the second by size and time just as it matches the first.
std::string Content(const std::string& where, const std::string& name) {
  return where + " content of " + name;
}

// Every file below `root` by "/"-separated relative path, with its content.
std::map<std::string, std::string> FilesOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      out[GenericUtf8Of(e.path().lexically_relative(root))] = ReadFile(e.path());
  }
  return out;
}

// The pairs sent into `out`: "stream/" file by file, "batch/" in one batch, and "held/" in one
// batch too, with the first file of each pair in the save folder already as the sender has it.
// `case_blind`: the save folder takes names that differ only in case for one.
void SendPairs(const fs::path& out, bool case_blind) {
  std::map<std::string, std::string> want;
  int collisions = 0;
  for (const Pair& p : kPairs) {
    const std::string first = sanitizePath(p.first), second = sanitizePath(p.second);
    MakeStamped(out / "held" / PathFromUtf8(first), Content("held", p.first), kTime);
    const bool collide = case_blind ? p.collide_case_blind : p.collide_exact;
    for (const char* where : {"stream", "batch", "held"}) {
      want[std::string(where) + "/" + first] = Content(where, p.first);
      if (!collide) want[std::string(where) + "/" + second] = Content(where, p.second);
    }
    collisions += collide ? 3 : 0;
  }
  auto made = NewSimpleReceiver(out.string(), DummyCert());
  ASSERT_TRUE(made.ok()) << made.error().message();
  SimpleReceiver& receiver = **made;

  Manifest manifest;
  std::vector<SmallFileQueryEntry> query;
  std::vector<SmallFileBatchEntry> batch;
  for (const std::string where : {"stream", "batch", "held"}) {
    for (const Pair& p : kPairs) {
      for (const std::string& name : {p.first, p.second}) {
        const std::string path = where + "/" + name, data = Content(where, name);
        const auto size = static_cast<int64_t>(data.size());
        manifest.Files.push_back({path, size, kTime, 0644, false});
        if (where == "stream") continue;
        query.push_back({path, size, kTime});
        batch.push_back({path, size, kTime, 0644, std::vector<uint8_t>(data.begin(), data.end())});
      }
    }
  }

  Error err = RunScripted(receiver, [&](Conn& c, Reader& r) {
    ASSERT_TRUE(WriteManifest(c, manifest).ok());
    ASSERT_TRUE(ReadManifestAck(r).ok());
    for (const Pair& p : kPairs) {
      for (int k = 0; k < 2; ++k) {
        const std::string& name = k == 0 ? p.first : p.second;
        const std::string data = Content("stream", name);
        const auto size = static_cast<int64_t>(data.size());
        ASSERT_FALSE(WriteFileStart(c, FileStart{"stream/" + name, size, kTime, 0644, 1, 1}));
        auto ack = ReadFileAck(r);
        ASSERT_TRUE(ack.ok()) << name;
        const bool refused = k == 1 && (case_blind ? p.collide_case_blind : p.collide_exact);
        ASSERT_EQ(ack->Action, refused ? kActionSkip : kActionAccept) << name;
        if (refused) continue;
        ASSERT_FALSE(WriteFileData(c, data.data(), data.size()));
        ASSERT_FALSE(WriteFileEnd(c, FileEnd{Crc32Update(0, data.data(), data.size())}));
      }
    }
    ASSERT_FALSE(WriteSmallFileQuery(c, query));
    auto held = ReadSmallFileQueryAck(r);
    ASSERT_TRUE(held.ok());
    // Only the files already there as sent: a second name that lands on one is not among them.
    std::vector<uint16_t> want_held;
    for (size_t i = 0; i < query.size(); ++i) {
      if (HasPrefix(query[i].Path, "held/") && i % 2 == 0)
        want_held.push_back(static_cast<uint16_t>(i));
    }
    ASSERT_EQ(*held, want_held);
    std::vector<SmallFileBatchEntry> rest;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (std::find(held->begin(), held->end(), i) == held->end()) rest.push_back(batch[i]);
    }
    ASSERT_FALSE(WriteSmallFileBatch(c, rest));
    ASSERT_FALSE(WriteTransferComplete(c, TransferComplete{}));
    ASSERT_TRUE(ReadTransferAck(r).ok());
  });

  EXPECT_EQ(err.message(), Sprintf("%d of %zu files not placed (first: stream/%s: %s)", collisions,
                                   manifest.Files.size(), kPairs[0].second.c_str(),
                                   "another file of this transfer has the same name here"));
  EXPECT_EQ(FilesOf(out), want);
  EXPECT_EQ(receiver.FilesSkipped, static_cast<int64_t>(std::size(kPairs)));
}

TEST(NameCollisions, FirstFileStaysAndTheSecondIsRefused) {
  TempDir tmp;
  SendPairs(tmp / "save", kWindowsRules);
}

#ifndef _WIN32
// A fresh exFAT file system in the file `image`, mounted at `disk` through FUSE.
bool MountExfat(const std::string& image, const std::string& disk) {
  return MountDiskImage(image, disk, 16 << 20, "mkfs.exfat", "-t exfat-fuse");
}

// An exFAT disk, as on most memory cards, takes "Read.me" and "READ.ME" for one name on Linux
// too; the receiver finds that out from the save folder itself.
TEST(NameCollisions, OnADiskBlindToCaseTheSecondIsRefusedToo) {
  TempDir tmp;
  const std::string image = (tmp / "exfat.img").string(), disk = (tmp / "disk").string();
  std::string report = RunInChild(ChildSetup::kPrivateMounts, [&](ChildChecks& c) {
    if (!MountExfat(image, disk)) {
      c.failures = "SKIP: no exFAT disk here (needs exfatprogs, exfat-fuse and a loop device)";
      return;
    }
    SendPairs(fs::path(disk) / "save", true);
    c.Expect(!::testing::Test::HasFailure(), "the transfer onto exFAT (its failures above)");
    c.Expect(umount2(disk.c_str(), 0) == 0, "unmount the exFAT disk");
  });
  EXPECT_CHILD_OK(report);
}
#endif

// A peer that sends more files than its manifest announced gets no more room for them; the
// names already recorded still refuse their second file.
TEST(NameCollisions, NoMoreClaimsThanTheManifestAnnounced) {
  ClaimedPaths none;
  EXPECT_TRUE(none.Claim("/save/a"));
  EXPECT_TRUE(none.Claim("/save/a"));

  ClaimedPaths three(3);
  for (const char* path : {"/save/a", "/save/b", "/save/c"}) EXPECT_TRUE(three.Claim(path));
  EXPECT_FALSE(three.Claim("/save/b"));
  EXPECT_TRUE(three.Claim("/save/d"));
  EXPECT_TRUE(three.Claim("/save/d")) << "past the announced count nothing more is recorded";
  EXPECT_FALSE(three.Claimed("/save/d"));
  EXPECT_TRUE(three.Claimed("/save/a"));
}

}  // namespace
}  // namespace drovelin::testing
