/*
 * Tests Store, which finds perches under <root>/vellery, and resolve_own_id, which decides which
 * perch the caller is. A worker lives in the nested directory of its parent at any depth, so
 * lookups and listings walk that tree. The tests check that links, plain files and badly named
 * entries are never taken for perches. check_root and ensure_root must refuse a root that is a
 * symlink, a file, writable by group or others, or owned by another user, and must create each
 * directory they make with mode 0700. The environment that chooses the root and the session are
 * driven with vell_test::ScopedEnv.
 */
#include "core/store.hpp"

#include "core/identity.hpp"
#include "core/lifecycle.hpp"
#include "os/lock.hpp"
#include "os/process.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace vell {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using vell_test::mode_of;
using vell_test::thrown_error;
using vell_test::write_bytes;
namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
protected:
  // m_dir is declared first, so it exists before m_root is built from it and m_store from m_root.
  // The root itself is not created, so tests can start from a missing store.
  vell_test::TempDir m_dir;
  std::string m_root = m_dir / "root";
  Store m_store{m_root};
};

TEST_F(StoreTest, FindsFlatPerchesAndWorkersNestedAtAnyDepth) {
  // Passing a parent places the new perch inside that parent's nested directory.
  const Perch parent = make_perch(m_store, "P");
  const Perch worker = make_perch(m_store, "P-w1", &parent);
  const Perch grand_worker = make_perch(m_store, "P-w1-w2", &worker);

  struct Case {
    std::string id;
    std::string dir;
    std::optional<std::string> parent;
  };
  // Each level adds /nested/<id>, and the recorded parent is the immediate one, not the top perch.
  const Case cases[] = {
      {"P", m_root + "/vellery/P", std::nullopt},
      {"P-w1", m_root + "/vellery/P/nested/P-w1", "P"},
      {"P-w1-w2", m_root + "/vellery/P/nested/P-w1/nested/P-w1-w2", "P-w1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto found = m_store.find(c.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, c.id);
    EXPECT_EQ(found->dir, c.dir);
    EXPECT_EQ(found->parent, c.parent);
    // make_perch created inbox and tmp as real directories inside the found perch's dir.
    EXPECT_TRUE(fs::is_directory(found->inbox()));
    EXPECT_TRUE(fs::is_directory(found->tmp()));
  }
  EXPECT_EQ(grand_worker.dir, cases[2].dir);
}

TEST_F(StoreTest, FindsNothingForMissingPerchesLinksAndFiles) {
  const Perch parent = make_perch(m_store, "P");
  make_perch(m_store, "P-w1", &parent);
  fs::create_directory(m_dir / "outside");
  // L is a directory symlink and F a plain file, both directly in vellery. P-w2 is a directory
  // symlink inside P's nested directory.
  fs::create_directory_symlink(m_dir / "outside", m_root + "/vellery/L");
  write_bytes(m_root + "/vellery/F", "");
  fs::create_directory_symlink(m_dir / "outside", parent.nested() + "/P-w2");

  // None may be found: unknown ids, workers of a missing parent, a grandchild that was never made,
  // and the link and file entries that carry perch-like names.
  for (const char* id : {"Q", "P-w9", "Q-w1", "P-w1-w1", "L", "F", "P-w2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(m_store.find(id), std::nullopt);
  }
  // require turns a missing perch into an Error with exit code 1 and the message NO_PERCH:<id>.
  auto error = thrown_error([&] { m_store.require("Q"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->exit_code(), 1);
  EXPECT_STREQ(error->what(), "NO_PERCH:Q");
  EXPECT_EQ(m_store.require("P-w1").dir, parent.nested() + "/P-w1");
}

TEST_F(StoreTest, AllListsEachParentFollowedByItsWorkersAndSkipsForeignEntries) {
  const Perch b = make_perch(m_store, "b");
  const Perch a = make_perch(m_store, "a");
  const Perch a_w1 = make_perch(m_store, "a-w1", &a);
  make_perch(m_store, "a-w1-w1", &a_w1);
  make_perch(m_store, "a-w2", &a);
  make_perch(m_store, "c");
  (void)b;
  // Foreign entries, none of which may be listed: a dot name, a name with a space, a worker name
  // starting with -, plain files and a symlink.
  fs::create_directory(m_root + "/vellery/.hidden");
  fs::create_directory(m_root + "/vellery/bad name");
  fs::create_directory(a.nested() + "/-x");
  write_bytes(m_root + "/vellery/file.txt", "not a perch");
  write_bytes(a.nested() + "/stray", "");
  fs::create_directory(m_dir / "outside");
  fs::create_directory_symlink(m_dir / "outside", m_root + "/vellery/link");

  std::vector<std::string> listed;
  // Each entry is rendered as id, parent or -, and the path relative to the root.
  for (const auto& perch : m_store.all()) {
    listed.push_back(perch.id + " " + perch.parent.value_or("-") + " " + perch.dir.substr(m_root.size()));
  }
  // Each parent is followed by its workers, a worker's own workers come right after it, and
  // siblings are in id order.
  EXPECT_THAT(listed, ElementsAre("a - /vellery/a", "a-w1 a /vellery/a/nested/a-w1",
                                  "a-w1-w1 a-w1 /vellery/a/nested/a-w1/nested/a-w1-w1", "a-w2 a /vellery/a/nested/a-w2",
                                  "b - /vellery/b", "c - /vellery/c"));
}

TEST_F(StoreTest, AllOfAMissingStoreIsEmpty) {
  // On a missing root, all() is empty and exists() is false.
  EXPECT_TRUE(m_store.all().empty());
  EXPECT_FALSE(m_store.exists());
  EXPECT_FALSE(fs::exists(m_root)) << "listing must create nothing";
}

TEST_F(StoreTest, CheckRootAcceptsPrivateRootsAndRefusesOpenOnesWithTheReason) {
  const std::string refusal = "refusing to use the state root '" + m_root + "': it ";
  // Read and execute for group or others are accepted. Any write bit for group (0770) or others
  // (0702, 0777) is refused.
  const std::pair<fs::perms, std::string> cases[] = {
      {fs::perms(0700), ""},
      {fs::perms(0755), ""},
      {fs::perms(0750), ""},
      {fs::perms(0777), "is writable by group or others"},
      {fs::perms(0770), "is writable by group or others"},
      {fs::perms(0702), "is writable by group or others"},
  };
  fs::create_directory(m_root);
  for (const auto& [mode, problem] : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << static_cast<unsigned>(mode));
    fs::permissions(m_root, mode);
    // thrown_error gives an empty optional when nothing is thrown.
    auto error = thrown_error([&] { m_store.check_root(); });
    if (problem.empty()) {
      EXPECT_FALSE(error) << error->what();
      continue;
    }
    ASSERT_TRUE(error);
    // A refused root exits with 3, and its single hint mentions mode 0700.
    EXPECT_EQ(error->exit_code(), 3);
    EXPECT_EQ(error->what(), refusal + problem);
    EXPECT_THAT(error->hints(), ElementsAre(::testing::HasSubstr("0700")));
    EXPECT_EQ(mode_of(m_root), static_cast<unsigned>(mode)) << "a refused root must not be repaired";
  }
}

TEST_F(StoreTest, CheckRootRefusesASymlinkAFileAndAForeignOwner) {
  const std::string refusal = "refusing to use the state root '" + m_root + "': it ";
  fs::create_directory(m_dir / "real");
  fs::permissions(m_dir / "real", fs::perms(0700));
  fs::create_directory_symlink(m_dir / "real", m_root);
  auto link = thrown_error([&] { m_store.check_root(); });
  ASSERT_TRUE(link);
  EXPECT_EQ(link->exit_code(), 3);
  EXPECT_EQ(link->what(), refusal + "is a symbolic link");
  // A trailing slash must not make the link look like the directory it points to.
  auto slashed = thrown_error([&] { Store(m_root + "/").check_root(); });
  ASSERT_TRUE(slashed);
  // The trailing slash gives the same refusal as the plain path.
  EXPECT_EQ(slashed->what(), refusal + "is a symbolic link");

  fs::remove(m_root);
  write_bytes(m_root, "");
  auto file = thrown_error([&] { m_store.check_root(); });
  ASSERT_TRUE(file);
  // A plain file at the root path is refused as not a directory.
  EXPECT_EQ(file->what(), refusal + "is not a directory");

  if (::geteuid() != 0) {
    // A user namespace maps no uid but one's own, so it cannot give the root away either.
    GTEST_SKIP() << "a foreign owner needs root to give the state root away (chown); the symlink and the file "
                    "were checked";
  }
  fs::remove(m_root);
  fs::create_directory(m_root);
  fs::permissions(m_root, fs::perms(0700));
  // Hands the root to uid 65534, which differs from the effective uid 0 checked above, while
  // keeping mode 0700 so that ownership is the only problem.
  ASSERT_EQ(::chown(m_root.c_str(), 65534, 65534), 0);
  auto foreign = thrown_error([&] { m_store.check_root(); });
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->what(), refusal + "is owned by another user");
}

TEST_F(StoreTest, EnsureRootCreatesPrivateDirectoriesWhateverTheUmask) {
  // With umask 0 nothing is masked out, so mode 0700 on every level must come from the modes that
  // ensure_root and make_perch set.
  vell_test::ScopedUmask open_umask(0);
  Store deep(m_dir / "a/b/root");
  deep.ensure_root();
  // The intermediate parents a and a/b, created on the way to the root, must be 0700 as well.
  for (const char* dir : {"a", "a/b", "a/b/root", "a/b/root/vellery"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(mode_of(m_dir / dir), 0700u);
  }
  const Perch perch = make_perch(deep, "p");
  for (const auto& dir : {perch.dir, perch.inbox(), perch.tmp()}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(mode_of(dir), 0700u);
  }
}

TEST_F(StoreTest, EnsureRootCreatesNothingThroughASymlinkedRoot) {
  fs::create_directory(m_dir / "real");
  fs::create_directory_symlink(m_dir / "real", m_root);
  // A symlinked root is refused with exit code 3, and nothing is created in the directory it
  // points to.
  auto error = thrown_error([&] { m_store.ensure_root(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->exit_code(), 3);
  EXPECT_TRUE(vell_test::names_in(m_dir / "real").empty());
}

TEST(StoreFromEnvironment, PrefersQrdHomeThenHomeThenUserProfile) {
  struct Case {
    std::optional<std::string> qrd_home, home, user_profile;
    std::string root;
  };
  // An empty variable counts as unset. Trailing slashes are trimmed. /.qrd is appended to HOME or
  // USERPROFILE but not to QRD_HOME.
  const Case cases[] = {
      {"/q", "/h", "/u", "/q"},
      {"/q//", "/h", std::nullopt, "/q"},
      {"", "/h", "/u", "/h/.qrd"},
      {std::nullopt, "/h/", std::nullopt, "/h/.qrd"},
      {std::nullopt, "", "/u", "/u/.qrd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    vell_test::ScopedEnv qrd_home("QRD_HOME", c.qrd_home);
    vell_test::ScopedEnv home("HOME", c.home);
    vell_test::ScopedEnv user_profile("USERPROFILE", c.user_profile);
    EXPECT_EQ(Store::from_environment().root(), c.root);
  }
  vell_test::ScopedEnv qrd_home("QRD_HOME", std::nullopt);
  vell_test::ScopedEnv home("HOME", std::nullopt);
  vell_test::ScopedEnv user_profile("USERPROFILE", std::nullopt);
  // With all three unset no root can be chosen, which is exit code 3.
  auto error = thrown_error([] { Store::from_environment(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->exit_code(), 3);
  EXPECT_THAT(error->what(), StartsWith("cannot find the state root"));
}

class ResolveOwnIdTest : public StoreTest {
protected:
  const std::string m_hint = "pass --id ID";

  // With no explicit id by default, resolution falls back to the session map.
  std::optional<Error> resolution_error(const std::optional<std::string>& explicit_id = std::nullopt) {
    return thrown_error([&] { resolve_own_id(m_store, explicit_id, m_hint); });
  }
};

TEST_F(ResolveOwnIdTest, AnExplicitIdWinsAndIsValidated) {
  vell_test::ScopedEnv session("VELL_SESSION_ID", "sess");
  make_perch(m_store, "mapped");
  add_to_session_map(m_store, "sess", "mapped", SessionRole::own);
  // The explicit id wins over the session map and is returned even though no perch named me
  // exists.
  EXPECT_EQ(resolve_own_id(m_store, "me", m_hint), "me");

  auto error = resolution_error("../me");
  ASSERT_TRUE(error);
  // An invalid explicit id is a usage error with exit code 2, unlike the exit code 1 when no perch
  // can be found.
  EXPECT_EQ(error->exit_code(), 2);
  EXPECT_STREQ(error->what(), "invalid perch id '../me': starts with '.'");
}

TEST_F(ResolveOwnIdTest, FollowsTheSessionMapToAnExistingPerch) {
  const Perch parent = make_perch(m_store, "P");
  make_perch(m_store, "P-w3", &parent);
  add_to_session_map(m_store, "sess-flat", "P", SessionRole::own);
  add_to_session_map(m_store, "sess-worker", "P-w3", SessionRole::own);
  // add_to_session_map creates the sessions directory with mode 0700.
  EXPECT_EQ(mode_of(m_store.sessions()), 0700u);

  for (const auto& [session, id] : {std::pair{"sess-flat", "P"}, std::pair{"sess-worker", "P-w3"}}) {
    SCOPED_TRACE(session);
    vell_test::ScopedEnv env("VELL_SESSION_ID", session);
    EXPECT_EQ(session_from_environment(), session);
    EXPECT_EQ(resolve_own_id(m_store, std::nullopt, m_hint), id);
  }
}

TEST_F(ResolveOwnIdTest, FailsWithTheMarkerAndTheFixHintWhenNothingNamesAPerch) {
  make_perch(m_store, "P");
  add_to_session_map(m_store, "gone", "Q", SessionRole::own);
  fs::create_directories(m_store.sessions());
  // hostile's vell_id is a path rather than an id, garbled is not JSON, and numeric holds a
  // number. gone maps to Q, which was never made.
  write_bytes(m_store.session_map("hostile"), R"({"vell_id":"../vellery/P"})");
  write_bytes(m_store.session_map("garbled"), "{not json");
  write_bytes(m_store.session_map("numeric"), R"({"vell_id":7})");

  // Unset, empty, every bad map, a session with no map, and a session id containing a path all end
  // in the same error, with exit code 1 and the caller's hint.
  const std::optional<std::string> sessions[] = {std::nullopt, "",        "gone",   "hostile",
                                                 "garbled",    "numeric", "no-map", "../sessions/gone"};
  for (const auto& session : sessions) {
    SCOPED_TRACE(session.value_or("<unset>"));
    vell_test::ScopedEnv env("VELL_SESSION_ID", session);
    auto error = resolution_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->exit_code(), 1);
    EXPECT_THAT(error->what(), StartsWith("Could not determine your perch: "));
    EXPECT_THAT(error->hints(), ElementsAre(m_hint));
  }
}

TEST_F(ResolveOwnIdTest, SessionFromEnvironmentRefusesAnInvalidSessionId) {
  {
    vell_test::ScopedEnv env("VELL_SESSION_ID", std::nullopt);
    EXPECT_EQ(session_from_environment(), std::nullopt);
  }
  vell_test::ScopedEnv env("VELL_SESSION_ID", "../x");
  // A session id starting with a dot is a usage error that names VELL_SESSION_ID, whereas an unset
  // variable simply yields nullopt.
  auto error = thrown_error([] { session_from_environment(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->exit_code(), 2);
  EXPECT_STREQ(error->what(), "invalid session id (VELL_SESSION_ID) '../x': starts with '.'");
}

} // namespace
} // namespace vell
