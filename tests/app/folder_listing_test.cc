#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/app.h"
#include "scoped_env.h"
#include "support/temp_dir.h"

namespace drovelin {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// A home folder with a file, a sub-folder, a link that stays inside and two that lead out,
// next to a secret folder outside it.
class FolderListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = (root_ / "home").string();
    WriteFile(root_ / "home" / "notes.txt", "notes");
    WriteFile(root_ / "home" / "docs" / "report.txt", "report");
    WriteFile(root_ / "secret" / "key.txt", "key");
    fs::create_directory_symlink(root_ / "home" / "docs", root_ / "home" / "docs-link");
    fs::create_directory_symlink(root_ / "secret", root_ / "home" / "out-link");
    fs::create_symlink(root_ / "secret" / "key.txt", root_ / "home" / "key-link.txt");
  }

  static std::set<std::string> Names(const nlohmann::json& listing) {
    std::set<std::string> names;
    for (const auto& e : listing["entries"]) names.insert(e["name"].get<std::string>());
    return names;
  }

  TempDir root_;
  std::string home_;
};

TEST_F(FolderListingTest, ListsTheHomeFolderWithoutLinksLeadingOut) {
  ScopedEnv env("HOME", home_.c_str());
  auto listing = ListDirectory("");
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  EXPECT_EQ((*listing)["path"], fs::canonical(home_).string());
  EXPECT_EQ((*listing)["parent"], "");
  EXPECT_EQ(Names(*listing), (std::set<std::string>{"notes.txt", "docs", "docs-link"}));

  auto docs = ListDirectory(home_ + "/docs-link");
  ASSERT_TRUE(docs.ok()) << docs.error().message();
  EXPECT_EQ(Names(*docs), std::set<std::string>{"report.txt"});
  EXPECT_EQ((*docs)["parent"], fs::canonical(home_).string());
}

TEST_F(FolderListingTest, RefusesEveryWayOutOfTheHomeFolder) {
  ScopedEnv env("HOME", home_.c_str());
  const std::string outside[] = {
      root_.str(),                   // the folder holding home
      home_ + "/..",                 // climbing up
      home_ + "/docs/../../secret",  // climbing up from inside
      home_ + "/out-link",           // a link to a folder outside
      (root_ / "secret").string(),   // plainly elsewhere
      "/",                           // the root of the disk
      home_ + "-sibling",            // a name that merely starts like home
  };
  fs::create_directory(home_ + "-sibling");
  for (const std::string& path : outside) {
    auto listing = ListDirectory(path);
    EXPECT_FALSE(listing.ok()) << path;
  }
  EXPECT_FALSE(ListDirectory(home_ + "/missing").ok());
}

TEST_F(FolderListingTest, PathKindsSayWhatIsOnDisk) {
  EXPECT_EQ(PathKinds({home_ + "/docs", home_ + "/notes.txt", home_ + "/gone", home_ + "/docs-link",
                       "docs.d/"}),
            (std::vector<std::string>{"dir", "file", "missing", "dir", "missing"}));
}

}  // namespace
}  // namespace drovelin
