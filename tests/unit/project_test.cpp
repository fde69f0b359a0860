// Where a Self's project context goes: the project its working directory
// belongs to, the name it is kept under, and the envelope it comes in.
#include "core/project.hpp"

#include "psyche/envelope.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vell {
namespace {

using ::testing::MatchesRegex;
namespace fs = std::filesystem;

// Each pair maps a base name to the name safe_project_name gives it. Bytes outside the safe set
// become '_', a leading '.' or '-' becomes '_', an empty name becomes "root", and the result is
// cut to 48 bytes. For example, "..": only its first dot is replaced, giving "_.", and the two
// bytes after "caf" each become one '_'.
TEST(SafeProjectName, KeepsSafeBytesAndMakesTheRestOnePathComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"vell", "vell"},
      {"my project (2)", "my_project__2_"},
      {".hidden", "_hidden"},
      {"-rf", "_rf"},
      {".", "_"},
      {"..", "_."},
      {"", "root"},
      {"caf\xc3\xa9", "caf__"},
      {std::string(60, 'x'), std::string(48, 'x')},
  };
  for (const auto& [base, name] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(safe_project_name(base), name);
  }
}

// Gives each test a temporary directory with a Store rooted at its root subdirectory.
class ProjectTest : public ::testing::Test {
protected:
  vell_test::TempDir m_dir;
  // Declared after m_dir, so m_dir is constructed first and its path exists when the Store is
  // built.
  Store m_store{m_dir / "root"};

  // Creates the directory and returns its canonical path, so expectations compare against resolved
  // paths, just as project_directory returns them.
  std::string made(const std::string& relative) {
    fs::create_directories(m_dir / relative);
    return fs::canonical(m_dir / relative).string();
  }
};

// A directory's project is the nearest work tree at or above it, marked by a .git directory or a
// .git file; if there is none, the directory itself. An empty path, a relative path, a missing
// path, or a path with an embedded NUL gives no project.
TEST_F(ProjectTest, AProjectIsTheGitWorkTreeHoldingTheDirectoryElseTheDirectory) {
  const std::string tree = made("code/app");
  fs::create_directory(tree + "/.git");
  const std::string deep = made("code/app/src/lib");
  const std::string worktree = made("code/linked");
  vell_test::write_bytes(worktree + "/.git", "gitdir: /elsewhere\n"); // a linked work tree's .git is a file
  const std::string loose = made("notes/today");
  // The symlink points into the tree, so a cwd reached through it must resolve to the tree.
  fs::create_directory_symlink(deep, m_dir / "shortcut");

  struct Case {
    std::string cwd;
    std::optional<std::string> project;
  };
  const Case cases[] = {
      {tree, tree},
      {deep, tree},
      {deep + "/../..", tree},
      {m_dir / "shortcut", tree},
      {worktree, worktree},
      {loose, loose},
      {"", std::nullopt},
      {"relative/path", std::nullopt},
      {m_dir / "gone", std::nullopt},
      {loose + std::string("\0/x", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    EXPECT_EQ(project_directory(c.cwd), c.project);
  }
}

// The first directory to claim a base name gets it bare; later directories with the same base get
// "app-" and eight hex digits, each different. Asking again returns the same name.
TEST_F(ProjectTest, NamesAreGivenOnceAndTwoDirectoriesNeverShareOne) {
  const std::string first = made("a/app");
  const std::string second = made("b/app");
  const std::string third = made("c/app");
  EXPECT_EQ(known_project_name(m_store, first), std::nullopt) << "reading gives out no name";
  // known_project_name only reads: it creates no projects directory under the root.
  EXPECT_FALSE(fs::exists(m_dir / "root/projects")) << "reading writes nothing";

  // The root must exist before claim_project_name, which writes under it.
  m_store.ensure_root();
  EXPECT_EQ(claim_project_name(m_store, first), "app");
  const std::string second_name = claim_project_name(m_store, second);
  const std::string third_name = claim_project_name(m_store, third);
  EXPECT_THAT(second_name, MatchesRegex("app-[0-9a-f]{8}"));
  EXPECT_THAT(third_name, MatchesRegex("app-[0-9a-f]{8}"));
  EXPECT_NE(second_name, third_name);

  // Stable: asked again, in any order, each keeps its name.
  EXPECT_EQ(claim_project_name(m_store, third), third_name);
  EXPECT_EQ(claim_project_name(m_store, first), "app");
  EXPECT_EQ(known_project_name(m_store, second), second_name);
  // Project files live at root/projects/<name>/<agent>.md.
  EXPECT_EQ(project_file(m_store, "app", "alice"), m_dir / "root/projects/app/alice.md");

  // The root directory and names that would be no path component.
  EXPECT_EQ(claim_project_name(m_store, "/"), "root");
}

// split_envelope returns status ok, none or malformed. Each slice keeps its inner text byte for
// byte, the slices may come in either order with whitespace around them, and the project slice is
// optional. Text with no exact slice tag is none; malformed text comes with the reason.
TEST(Envelope, SplitsWellFormedEnvelopesAndSaysWhyOthersAreNot) {
  using psyche::EnvelopeStatus;
  using psyche::split_envelope;
  auto ok = split_envelope("<live-context>\nL\n</live-context>\n<project-context>\nP\n</project-context>\n");
  ASSERT_EQ(ok.status, EnvelopeStatus::ok);
  EXPECT_EQ(ok.envelope.live, "\nL\n");
  EXPECT_EQ(ok.envelope.project, "\nP\n");

  auto reversed = split_envelope("  <project-context>P</project-context><live-context>L</live-context>  ");
  ASSERT_EQ(reversed.status, EnvelopeStatus::ok);
  EXPECT_EQ(reversed.envelope.live, "L");
  EXPECT_EQ(reversed.envelope.project, "P");

  auto live_only = split_envelope("<live-context>L</live-context>");
  ASSERT_EQ(live_only.status, EnvelopeStatus::ok);
  EXPECT_EQ(live_only.envelope.project, std::nullopt);
  auto empty_pair = split_envelope("<live-context>L</live-context><project-context></project-context>");
  ASSERT_EQ(empty_pair.status, EnvelopeStatus::ok);
  // An empty project slice is present, not nullopt; its text is empty.
  EXPECT_EQ(psyche::slice_text(*empty_pair.envelope.project), "");

  EXPECT_EQ(split_envelope("plain notes, no tags").status, EnvelopeStatus::none);
  // A tag that only starts with a slice name is not ours, so the status is none rather than
  // malformed.
  EXPECT_EQ(split_envelope("<live-contexts>not ours</live-contexts>").status, EnvelopeStatus::none);

  const std::pair<const char*, const char*> malformed[] = {
      {"<live-context>a <project-context>b</project-context></live-context>", "<live-context> holds another slice tag"},
      {"<live-context>a</project-context>", "<live-context> holds another slice tag"},
      {"<live-context>truncated", "<live-context> never closed"},
      {"</live-context>", "a closing tag with no slice open"},
      {"# title\n<live-context>a</live-context>", "text outside the slices"},
      {"<live-context>a</live-context> trailing", "text outside the slices"},
      {"<live-context>a</live-context><live-context>b</live-context>", "<live-context> twice"},
      {"<project-context name=\"x\">b</project-context>", "<project-context> written with attributes"},
  };
  // Each malformed text must give exactly the reason paired with it.
  for (const auto& [text, problem] : malformed) {
    SCOPED_TRACE(text);
    auto read = split_envelope(text);
    EXPECT_EQ(read.status, EnvelopeStatus::malformed);
    EXPECT_EQ(read.problem, problem);
  }
}

} // namespace
} // namespace vell
