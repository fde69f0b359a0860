/*
 * Tests the exclusive file lock and the three ways of asking about one: lock_is_held,
 * flock_holders, and a LockTable that is read once and checked on a sample file. Each test works
 * in its own TempDir and acquires and releases FileLock objects by hand; one test forks a child to
 * show that a lock ends with the process that holds it. Together they fix the contract: checking
 * never creates a lock file, a lock file is never unlinked, it is made with mode 0600, and a
 * symlink put in its place is refused.
 */
#include "os/lock.hpp"

#include "os/fs.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace vell::os {
namespace {

// What lock_is_held answers, which must have been able to look.
bool held_at(const std::string& path) {
  // If lock_is_held could not look, the test fails here and the lock counts as not held, so an
  // error can never pass for a free lock.
  auto held = lock_is_held(path);
  EXPECT_TRUE(held.ok()) << path << ": " << held.error().message();
  return held.ok() && *held;
}

TEST(FileLock, OneHolderAtATimeAndLockIsHeldSeesIt) {
  vell_test::TempDir dir;
  const std::string path = dir / ".listener.lock";
  EXPECT_FALSE(held_at(path));
  EXPECT_FALSE(std::filesystem::exists(path)) << "checking a lock must not create its file";

  FileLock first(path);
  // acquire returns an error code that is empty on success, so ASSERT_FALSE means the lock was
  // taken.
  ASSERT_FALSE(first.acquire());
  EXPECT_TRUE(first.held());
  EXPECT_EQ(vell_test::mode_of(path), 0600u);
  EXPECT_TRUE(held_at(path));

  FileLock second(path);
  std::error_code ec;
  // A busy lock makes try_acquire return false and leaves ec empty; a real failure would set ec
  // instead.
  EXPECT_FALSE(second.try_acquire(ec));
  EXPECT_FALSE(ec);
  EXPECT_FALSE(second.held());

  first.release();
  EXPECT_FALSE(held_at(path));
  EXPECT_TRUE(second.try_acquire(ec));
  EXPECT_FALSE(ec);
  EXPECT_TRUE(std::filesystem::exists(path)) << "a lock file is never unlinked";
}

// stop relies on this list to signal only the process that really holds a
// perch's listener lock.
TEST(FileLock, FlockHoldersNamesTheHolderOfThatFileOnly) {
  vell_test::TempDir dir;
  const std::string path = dir / ".listener.lock";
  const std::string other = dir / "other.lock";
  FileLock unrelated(other);
  ASSERT_FALSE(unrelated.acquire());
  // A missing file is an ENOENT error, not an empty list. The lock held on other.lock must not
  // make this file look held.
  EXPECT_EQ(flock_holders(path).error(), std::errc::no_such_file_or_directory) << "a missing lock file is no answer";

  FileLock lock(path);
  std::error_code ec;
  ASSERT_TRUE(lock.try_acquire(ec));
  auto holders = flock_holders(path);
  ASSERT_TRUE(holders);
  // This process also holds other.lock, yet its pid appears exactly once, and only for the file it
  // locked.
  EXPECT_EQ(*holders, std::vector<std::uint64_t>{static_cast<std::uint64_t>(::getpid())});

  lock.release();
  holders = flock_holders(path);
  ASSERT_TRUE(holders);
  EXPECT_TRUE(holders->empty()) << "a released lock has no holder";
}

TEST(FileLock, DiesWithTheProcessHoldingIt) {
  vell_test::TempDir dir;
  const std::string path = dir / "lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child writes to the pipe only after acquire succeeds, and the parent blocks on the read,
  // so the parent never checks before the lock is held.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FileLock lock(path);
    if (lock.acquire() || ::write(ready[1], "r", 1) != 1) {
      ::_exit(1);
    }
    // The child keeps its lock by staying alive until SIGKILL.
    for (;;) {
      ::pause();
    }
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(held_at(path));

  ::kill(pid, SIGKILL);
  // Reaping makes sure the child is gone before the check, so the kernel has already dropped its
  // lock and the next try_acquire can succeed.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(held_at(path));
  FileLock next(path);
  std::error_code ec;
  EXPECT_TRUE(next.try_acquire(ec));
}

TEST(FileLock, RefusesALockFileReplacedByASymlink) {
  vell_test::TempDir dir;
  vell_test::write_bytes(dir / "elsewhere", "");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "lock");
  FileLock lock(dir / "lock");
  // The path is a symlink to an ordinary file; acquire must fail with ELOOP and hold nothing.
  EXPECT_EQ(lock.acquire(), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(lock.held());
}

// One read of /proc/locks stands in for a probe of each perch's lock in a
// walk: it must list exactly the exclusive locks, and nothing about a file
// that is not locked.
TEST(LockTable, ListsExclusiveLocksCheckedOnASampleFile) {
  vell_test::TempDir dir;
  const std::string sample = dir / "info.json";
  vell_test::write_bytes(sample, "{}");
  const std::string locked = dir / "a.lock";
  const std::string free = dir / "b.lock";
  FileLock holder(locked);
  ASSERT_FALSE(holder.acquire());
  FileLock unheld(free);
  std::error_code ec;
  // b.lock is taken and released at once, so the file exists but is not locked.
  ASSERT_TRUE(unheld.try_acquire(ec));
  unheld.release();

  auto table = LockTable::read_checked_on(sample);
  ASSERT_TRUE(table.has_value()) << "the table could not be checked on an ordinary file";
  auto locked_info = file_info(locked);
  auto free_info = file_info(free);
  ASSERT_TRUE(locked_info.ok() && free_info.ok());
  // The table is read for the sample's device; lock files in the same directory share that device,
  // so their inodes can be looked up.
  EXPECT_EQ(table->device(), locked_info->device);
  EXPECT_TRUE(table->held(locked_info->inode));
  EXPECT_FALSE(table->held(free_info->inode));
  auto sample_info = file_info(sample);
  ASSERT_TRUE(sample_info.ok());
  EXPECT_FALSE(table->held(sample_info->inode)) << "its own shared lock on the sample is not a holder";

  // A sample that is missing, or that is held exclusively, proves nothing.
  EXPECT_FALSE(LockTable::read_checked_on(dir / "missing").has_value());
  // A sample that this process holds exclusively makes read_checked_on return no table.
  EXPECT_FALSE(LockTable::read_checked_on(locked).has_value());
}

} // namespace
} // namespace vell::os
