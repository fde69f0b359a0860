// The life of a perch: its record, who holds it, and the sweep of a worker,
// against real directories.
#include "core/lifecycle.hpp"

#include "core/error.hpp"
#include "core/inbox.hpp"
#include "os/lock.hpp"
#include "os/process.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vell_test::names_in;
using vell_test::read_bytes;
using vell_test::thrown_error;
using vell_test::write_bytes;
namespace fs = std::filesystem;

// Each test gets a fresh temporary directory with a store rooted at "root" inside it, so perches
// made by make_perch never carry over from one test to the next.
class LifecycleTest : public ::testing::Test {
protected:
  vell_test::TempDir m_dir;
  std::string m_root = m_dir / "root";
  Store m_store{m_root};
};

TEST_F(LifecycleTest, RecordsRoundTripAndBadOnesGiveAReason) {
  const Perch perch = make_perch(m_store, "p");
  // With no info.json written yet, read_record reports missing, gives a null record, and names the
  // file in its problem.
  auto missing = read_record(perch);
  EXPECT_EQ(missing.status, RecordStatus::missing);
  EXPECT_EQ(missing.get(), nullptr);
  EXPECT_EQ(missing.problem, "info.json is missing");

  // JSON that parses but lacks vell_id counts as malformed rather than missing, and the problem
  // names the absent key.
  write_bytes(perch.record(), "{\"pid\":1}");
  auto bad = read_record(perch);
  EXPECT_EQ(bad.status, RecordStatus::malformed);
  EXPECT_EQ(bad.problem, "info.json: 'vell_id' is missing");

  PerchRecord record;
  record.vell_id = "p";
  // 4294967295 is the top of the unsigned 32-bit range, so the round trip checks that the pid
  // survives writing and reading at its largest value.
  record.pid = 4294967295u;
  record.session_id = "s";
  write_record(m_store, perch, record);
  auto back = read_record(perch);
  ASSERT_EQ(back.status, RecordStatus::ok);
  EXPECT_EQ(back.get()->pid, 4294967295u);
  EXPECT_EQ(back.get()->session_id, "s");
  // Writing the record adds only info.json beside the inbox and tmp that make_perch created;
  // nothing else is left in the perch directory.
  EXPECT_THAT(vell_test::names_in(perch.dir), ElementsAre("inbox", "info.json", "tmp"));

  // A record that is there but cannot be read is neither missing nor broken.
  fs::remove(perch.record());
  // A directory at the record's path exists but cannot be read as a file, which must give
  // unreadable with a "cannot read" problem.
  fs::create_directory(perch.record());
  auto unreadable = read_record(perch);
  EXPECT_EQ(unreadable.status, RecordStatus::unreadable);
  EXPECT_THAT(unreadable.problem, StartsWith("cannot read '" + perch.record() + "': "));
}

TEST_F(LifecycleTest, LivenessIsAliveOnlyForAHolderOrListenerAndDeadOnlyWhenPositivelyKnown) {
  const Perch perch = make_perch(m_store, "p");
  PerchRecord own;
  own.vell_id = "p";
  // own names this very process with its real start time, so it is known to be running.
  own.pid = os::self_pid();
  auto start = os::process_start_time(own.pid);
  ASSERT_TRUE(start);
  own.pid_start = *start;
  PerchRecord reused = own;
  // reused keeps the pid but shifts the start time by one, as if the pid now belonged to another
  // process; the cases expect dead.
  reused.pid_start = *own.pid_start + 1;
  PerchRecord gone = own;
  // gone names pid 4294967295 with no start time at all; the cases expect dead.
  gone.pid = 4294967295u;
  gone.pid_start.reset();
  // as_read builds a RecordRead by hand, so each status can be fed to holder_liveness and activity
  // without writing files; the problem text is not checked.
  auto as_read = [](RecordStatus status, const PerchRecord& record = {}) {
    RecordRead read;
    read.status = status;
    read.record = record;
    read.problem = "the problem";
    return read;
  };

  struct Case {
    const char* name;
    RecordRead record;
    Life holder;
    bool failed;
  };
  // Only the unreadable record sets failed: a missing or malformed one yields unknown without
  // reporting a failure.
  const Case cases[] = {
      {"own process", as_read(RecordStatus::ok, own), Life::alive, false},
      {"pid reused by another process", as_read(RecordStatus::ok, reused), Life::dead, false},
      {"no such process", as_read(RecordStatus::ok, gone), Life::dead, false},
      {"no record", as_read(RecordStatus::missing), Life::unknown, false},
      {"malformed record", as_read(RecordStatus::malformed), Life::unknown, false},
      {"unreadable record", as_read(RecordStatus::unreadable), Life::unknown, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = holder_liveness(perch, c.record);
    EXPECT_EQ(holder.life, c.holder);
    EXPECT_EQ(holder.failed, c.failed);
    EXPECT_FALSE(holder.listening);
    // Before the ready marker exists, activity reports dead in every case, even for this running
    // process.
    EXPECT_EQ(activity(perch, c.record).life, Life::dead) << "no ready marker: offline whatever the holder";
  }
  // Once the ready marker is written, activity follows the holder's life case by case.
  write_bytes(perch.ready(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(activity(perch, c.record).life, c.holder);
  }

  os::FileLock listener(perch.listener_lock());
  // acquire returns a falsy value on success, so the test now holds the listener lock itself.
  ASSERT_FALSE(listener.acquire());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = holder_liveness(perch, c.record);
    EXPECT_EQ(holder.life, Life::alive) << "a listener holds the perch whatever its record says";
    EXPECT_TRUE(holder.listening);
  }
}

// A lock that cannot be probed makes the perch unknown, never free.
TEST_F(LifecycleTest, LivenessIsUnknownWhenTheLockCannotBeProbed) {
  const Perch perch = make_perch(m_store, "p");
  RecordRead gone;
  gone.status = RecordStatus::ok;
  gone.record.vell_id = "p";
  gone.record.pid = 4294967295u;

  write_bytes(perch.ready(), "");
  // A lock file replaced by a symbolic link cannot be opened for the probe (ELOOP).
  write_bytes(m_dir / "elsewhere", "");
  // The symlink sits where the listener lock belongs; the gone record alone would make the holder
  // dead, so unknown here comes only from the failed probe.
  fs::create_symlink(m_dir / "elsewhere", perch.listener_lock());
  auto holder = holder_liveness(perch, gone);
  EXPECT_EQ(holder.life, Life::unknown);
  EXPECT_TRUE(holder.failed);
  EXPECT_THAT(holder.why, StartsWith("cannot probe the listener lock '" + perch.listener_lock() + "'"));
  EXPECT_EQ(activity(perch, gone).life, Life::unknown);
  // listener_running has no unknown answer, so it throws instead of returning false.
  EXPECT_THROW(listener_running(perch), Error) << "a lock that cannot be probed was taken for a free one";
}

// A parent P with worker P-w1, whose record names a holder that cannot
// exist, holding two messages.
class SweepTest : public LifecycleTest {
protected:
  Perch m_parent = make_perch(m_store, "P");
  // The worker is made with the parent, so it lives under the parent's nested directory, which the
  // full sweep leaves empty.
  Perch m_worker = make_perch(m_store, "P-w1", &m_parent);

  // The record names a pid that matches no running process and the ready marker exists; one of the
  // two messages is deferred, so the refiling must keep each message's kind.
  void SetUp() override {
    PerchRecord record;
    record.vell_id = "P-w1";
    record.pid = 4294967295u;
    record.state = "working";
    record.parent = "P";
    write_record(m_store, m_worker, record);
    write_bytes(m_worker.ready(), "");
    file_message(m_store, m_worker, "alice", "first", Deferred::no);
    file_message(m_store, m_worker, "bob", "second", Deferred::yes);
  }

  // The record is read again on each call, so a test that rewrites info.json between sweeps hands
  // the new record to sweep_worker.
  PerchEntry worker_entry() const { return PerchEntry{m_worker, read_record(m_worker)}; }

  // The parent's messages as "SENDER:BODY", in order.
  std::vector<std::string> parent_messages() const {
    std::vector<std::string> out;
    for (const auto& message : pending_messages(m_parent)) {
      out.push_back(message.sender + ":" + read_message_body(m_parent, message).value_or("<gone>") +
                    (message.deferred == Deferred::yes ? " (deferred)" : ""));
    }
    return out;
  }
};

TEST_F(SweepTest, RefilesEveryMessageInItsParentThenRemovesTheWorker) {
  // Both messages move to the parent in their arrival order, alice before bob, and bob's stays
  // deferred.
  auto result = sweep_worker(m_store, worker_entry(), SweepMode::orphan);
  EXPECT_EQ(result.moved, 2u);
  EXPECT_TRUE(result.kept_aside.empty());
  EXPECT_THAT(parent_messages(), ElementsAre("alice:first", "bob:second (deferred)"));
  EXPECT_FALSE(fs::exists(m_worker.dir));
  EXPECT_THAT(names_in(m_parent.nested()), ElementsAre());
}

// rmdir of the emptied inbox is the proof that nothing is left in it; a
// file that is not a message (or a message that arrived meanwhile) stops
// the sweep with the worker in place.
TEST_F(SweepTest, StopsAndKeepsTheWorkerWhenItsInboxHoldsMoreThanMessages) {
  write_bytes(m_worker.inbox() + "/notes.txt", "not a message");
  // The messages are refiled before the inbox removal fails, so the parent already holds both when
  // the error is thrown with exit code 3.
  auto error = thrown_error([&] { sweep_worker(m_store, worker_entry(), SweepMode::orphan); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->exit_code(), 3);
  EXPECT_THAT(error->what(), HasSubstr("cannot remove '" + m_worker.inbox() + "'"));
  EXPECT_THAT(parent_messages(), ElementsAre("alice:first", "bob:second (deferred)"));
  EXPECT_THAT(names_in(m_worker.inbox()), ElementsAre("notes.txt"));
  EXPECT_EQ(read_record(m_worker).status, RecordStatus::ok) << "the worker must still be recognisable";
}

TEST_F(SweepTest, RefusesAWorkerThatIsListenedOnOrHasWorkersOfItsOwn) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;
  };
  // The lock lives outside the cases: the first case holds it, and the second case's arrange
  // releases it before adding a worker of the worker's own.
  os::FileLock listener(m_worker.listener_lock());
  const Case cases[] = {
      {"a listener holds it", [&] { ASSERT_FALSE(listener.acquire()); }, "has a listener again"},
      {"it has a worker of its own",
       [&] {
         listener.release();
         make_perch(m_store, "P-w1-w1", &m_worker);
       },
       "has worker perches of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto error = thrown_error([&] { sweep_worker(m_store, worker_entry(), SweepMode::orphan); });
    ASSERT_TRUE(error);
    EXPECT_THAT(error->what(), HasSubstr(c.message));
    // In both refusals the worker's inbox still holds its two messages and the parent received
    // none.
    EXPECT_EQ(names_in(m_worker.inbox()).size(), 2u) << "a message was moved";
    EXPECT_TRUE(pending_messages(m_parent).empty());
  }
}

// Without a parent the inbox is moved aside whole, under a name of its own
// each time.
TEST_F(SweepTest, WithoutAParentKeepsTheInboxAsideUnderANewNameEachTime) {
  std::vector<std::string> aside;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Q-w1 is made without a parent, and each round makes it again from scratch, so its only
    // message gets sequence number 1 both times.
    const Perch flat = make_perch(m_store, "Q-w1");
    PerchRecord record;
    record.vell_id = "Q-w1";
    record.pid = 4294967295u;
    record.state = "working";
    write_record(m_store, flat, record);
    file_message(m_store, flat, "carol", "round " + std::to_string(round), Deferred::no);

    auto result = sweep_worker(m_store, PerchEntry{flat, read_record(flat)}, SweepMode::orphan);
    // The inbox is kept under root/orphaned with a name that starts with the worker's id and a
    // dash.
    ASSERT_THAT(result.kept_aside, StartsWith(m_root + "/orphaned/Q-w1-"));
    auto kept = names_in(result.kept_aside);
    ASSERT_THAT(kept, ElementsAre(StartsWith("00000000000000000001.n.carol+")));
    EXPECT_EQ(read_bytes(result.kept_aside + "/" + kept[0]), "round " + std::to_string(round));
    EXPECT_FALSE(fs::exists(flat.dir));
    aside.push_back(result.kept_aside);
  }
  // The two rounds must yield different paths, so the second round cannot land on the first one's
  // kept inbox.
  EXPECT_NE(aside[0], aside[1]);
}

// A sweep that stopped after the inbox was gone left a worker without one;
// the next sweep finishes it.
TEST_F(SweepTest, FinishesTheRemainsOfASweepThatStoppedHalfway) {
  ASSERT_EQ(sweep_worker(m_store, worker_entry(), SweepMode::orphan).moved, 2u);
  // After the first sweep has removed the worker, a tmp directory and a record are put back to
  // look like the remains of a sweep that stopped once the inbox was gone.
  fs::create_directories(m_worker.tmp());
  write_bytes(m_worker.record(), R"({"vell_id":"P-w1","pid":4294967295,"state":"working"})");
  // With no inbox left, the second sweep moves nothing yet removes the directory, and the parent
  // keeps exactly the two messages from the first sweep, none of them twice.
  auto result = sweep_worker(m_store, worker_entry(), SweepMode::orphan);
  EXPECT_EQ(result.moved, 0u);
  EXPECT_FALSE(fs::exists(m_worker.dir));
  EXPECT_THAT(parent_messages(), ElementsAre("alice:first", "bob:second (deferred)"));
}

} // namespace
} // namespace vell
