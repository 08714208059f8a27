/*
 * Runs ordinary POSIX tools through RunHidden and compares the exit status and captured text, then
 * provokes the two outcomes that give an error instead of a status. A nonzero exit code still
 * counts as a successful run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/elevation.h"

namespace drovelin::platform {
namespace {

#ifndef _WIN32
// Windows is covered by the tests that start drovelin.exe under Wine.
TEST(RunHidden, GivesStatusAndOutputWithoutAShell) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int status;
    std::string output;
  };
  // printf reuses its format for each further argument, so two arguments give two texts, each
  // ended by a bar. A shell would have split at the semicolon and expanded $HOME.
  const Case cases[] = {
      {"both streams and the exit status",
       {"sh", "-c", "echo out; echo err >&2; exit 3"},
       3,
       "out\nerr\n"},
      {"an argument stays one argument",
       {"printf", "%s|", "a b; echo no", "$HOME"},
       0,
       "a b; echo no|$HOME|"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto status = RunHidden(c.argv, &out);
    ASSERT_TRUE(status.ok()) << c.what << ": " << status.error().message();
    EXPECT_EQ(*status, c.status) << c.what;
    EXPECT_EQ(out, c.output) << c.what;
  }
}

TEST(RunHidden, FailsForAMissingOrKilledProgram) {
  std::string out;
  auto missing = RunHidden({"/nonexistent/drovelin-tool"}, &out);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "start /nonexistent/drovelin-tool failed: no such file or directory");
  // The shell replaces $$ with its own process id and so ends itself by signal, leaving no exit
  // code to return.
  auto killed = RunHidden({"sh", "-c", "kill -9 $$"}, &out);
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error().message(), "sh did not exit normally");
}
#endif

}  // namespace
}  // namespace drovelin::platform
