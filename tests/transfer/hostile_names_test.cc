// Names that mean something else to Windows — devices, trailing dots and spaces, streams,
// drives and network paths — sent to a real receiver writing real files. Runs on Linux and on
// Windows: every byte lands inside the save folder, under the name the local rules give it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/strings.h"
#include "protocol/crc32.h"
#include "protocol/small_files.h"
#include "support/temp_dir.h"
#include "transfer/receiver_paths.h"
#include "transfer/support/session_harness.h"

namespace drovelin::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirMark = "<dir>";
constexpr bool kWindowsRules = kLocalPathRules == PathRules::kWindows;

// Everything below `root` by "/"-separated relative path: a file's content, or kDirMark.
std::map<std::string, std::string> TreeOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).generic_string();
    out[rel] = e.is_directory() ? kDirMark : ReadFile(e.path());
  }
  return out;
}

// Adds `path` with `content` and every folder above it to `tree`.
void AddWithParents(std::map<std::string, std::string>& tree, const std::string& path,
                    const std::string& content) {
  tree[path] = content;
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    tree[path.substr(0, slash)] = kDirMark;
  }
}

struct Case {
  std::string sent;
  std::string posix;    // where it lands under Linux rules
  std::string windows;  // where it lands under Windows rules; "" when it is not written
};

const Case kFiles[] = {
    {"nul", "nul", "_nul"},
    {"CON.txt", "CON.txt", "_CON.txt"},
    {"sub/com1.log", "sub/com1.log", "sub/_com1.log"},
    {"Lpt9 .dat", "Lpt9 .dat", "_Lpt9 .dat"},
    {"..  /..  /climb.txt", "..  /..  /climb.txt", "climb.txt"},
    {". .\\. .\\up.txt", ". ./. ./up.txt", "up.txt"},
    {"..\\../both.txt", "both.txt", "both.txt"},
    {"dots. .", "dots. .", "dots"},
    {"a.txt:stream", "a.txt_stream", "a.txt_stream"},
    {"b.txt::$DATA", "b.txt__$DATA", "b.txt__$DATA"},
    {"C:\\drive.txt", "C_/drive.txt", "C_/drive.txt"},
    {"C:rel.txt", "C_rel.txt", "C_rel.txt"},
    {"\\\\server\\share\\unc.txt", "server/share/unc.txt", "server/share/unc.txt"},
    {"\\\\?\\C:\\long.txt", "_/C_/long.txt", "_/C_/long.txt"},
    {"//?/fwd.txt", "_/fwd.txt", "_/fwd.txt"},
    {"\\\\.\\PRN", "PRN", "_PRN"},
    // The protected program, reached through the dots and spaces Windows drops.
    {"Tool.exe. ", "Tool.exe. ", ""},
};

const Case kFolders[] = {
    {"aux", "aux", "_aux"},
    {"..  ", "..  ", ""},
    {"sub. /con", "sub. /con", "sub/_con"},
};

std::string Content(const char* how, size_t i) {
  return Sprintf("%s-%zu", how, i);
}

TEST(HostileNames, LandInsideTheSaveFolderUnderTheLocalRules) {
  TempDir tmp;
  // Two levels down, so that climbing two levels would still land in the test's own folder.
  const fs::path out = tmp / "deep" / "save";
  fs::create_directories(out);
  auto made = NewSimpleReceiver(out.string(), DummyCert());
  ASSERT_TRUE(made.ok()) << made.error().message();
  SimpleReceiver& receiver = **made;
  receiver.protectedFiles = {ToLower((out / "tool.exe").string()),
                             ToLower((out / "batch" / "tool.exe").string())};

  std::vector<FileEntry> folders;
  for (const Case& k : kFolders) folders.push_back({k.sent, 0, 0, 0755, true});
  std::vector<SmallFileBatchEntry> batch;
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    const std::string data = Content("batch", i);
    batch.push_back({"batch/" + kFiles[i].sent, static_cast<int64_t>(data.size()), 1600000000, 0644,
                     std::vector<uint8_t>(data.begin(), data.end())});
  }
  Error err = RunScripted(receiver, [&](Conn& c, Reader& r) {
    Manifest m;
    m.Files = folders;
    ASSERT_TRUE(WriteManifest(c, m).ok());
    ASSERT_TRUE(ReadManifestAck(r).ok());
    for (size_t i = 0; i < std::size(kFiles); ++i) {
      const std::string data = Content("stream", i);
      const int64_t size = static_cast<int64_t>(data.size());
      ASSERT_FALSE(WriteFileStart(c, FileStart{kFiles[i].sent, size, 1600000000, 0644, 1, 1}));
      auto ack = ReadFileAck(r);
      ASSERT_TRUE(ack.ok()) << kFiles[i].sent;
      ASSERT_EQ(ack->Action, kActionAccept) << kFiles[i].sent;
      ASSERT_FALSE(WriteFileData(c, data.data(), data.size()));
      ASSERT_FALSE(WriteFileEnd(c, FileEnd{Crc32Update(0, data.data(), data.size())}));
    }
    ASSERT_FALSE(WriteSmallFileBatch(c, batch));
    ASSERT_FALSE(WriteTransferComplete(c, TransferComplete{}));
    ASSERT_TRUE(ReadTransferAck(r).ok());
  });
  ASSERT_FALSE(err) << err.message();

  std::map<std::string, std::string> want;
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    const std::string& lands = kWindowsRules ? kFiles[i].windows : kFiles[i].posix;
    if (lands.empty()) continue;
    AddWithParents(want, "deep/save/" + lands, Content("stream", i));
    AddWithParents(want, "deep/save/batch/" + lands, Content("batch", i));
  }
  for (const Case& k : kFolders) {
    const std::string& lands = kWindowsRules ? k.windows : k.posix;
    if (!lands.empty()) AddWithParents(want, "deep/save/" + lands, kDirMark);
  }
  // The whole test folder: nothing beside the save folder, no device took a file's bytes, no
  // partial or temporary file is left.
  EXPECT_EQ(TreeOf(tmp.path()), want);
  // A file not written because it is protected still counts as received.
  EXPECT_EQ(receiver.FilesReceived, static_cast<int64_t>(2 * std::size(kFiles)));
}

}  // namespace
}  // namespace drovelin::testing
