// vell carries the one version that project() in CMakeLists.txt sets.
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Version, VellPrintsTheProjectVersion) {
  vell_test::SpawnOptions options;
  options.program = VELL_EXE;
  options.args = {"--version"};
  std::string error;
  auto result = vell_test::run_to_completion(options, std::nullopt, error);
  // ASSERT ends the test at once when no result came back, because the checks below dereference
  // result; error then shows why.
  ASSERT_TRUE(result) << error;
  EXPECT_TRUE(result->status.success()) << result->status.describe();
  // VELL_PROJECT_VERSION has to expand to a string literal so the adjacent literals join at
  // compile time; the output must match exactly, including the one trailing newline.
  EXPECT_EQ(result->out, "vell " VELL_PROJECT_VERSION "\n");
  EXPECT_EQ(result->err, "");
}

} // namespace
