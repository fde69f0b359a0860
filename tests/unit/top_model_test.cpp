// What `vell top` reads out of a store: what needs attention, and pending
// counts that are never a failed look taken for zero. Real directories, no
// stand-in for the store.
#include "top/model.hpp"

#include "core/inbox.hpp"
#include "core/lifecycle.hpp"
#include "core/remote.hpp"
#include "os/clock.hpp"
#include "os/lock.hpp"
#include "os/process.hpp"
#include "psyche/status.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vell {
namespace {

using ::testing::HasSubstr;
using vell_test::write_bytes;
namespace fs = std::filesystem;

enum class Holder { alive, dead };

class TopModelTest : public ::testing::Test {
public: // the cases lay stores out through it
  vell_test::TempDir m_dir;
  std::string m_root = m_dir / "root";
  Store m_store{m_root};
  std::optional<os::FileLock> m_listener; // a listener's lock, held as a listener holds it

  // A perch laid out as `setup` leaves it: its record names this process
  // (alive) or a process that is gone (the same pid with another start time).
  Perch perch(const std::string& id, Holder holder, const Perch* parent = nullptr) {
    Perch made = make_perch(m_store, id, parent);
    PerchRecord record;
    record.vell_id = id;
    record.pid = os::self_pid();
    auto start = os::process_start_time(record.pid);
    EXPECT_TRUE(start);
    record.pid_start = *start + (holder == Holder::dead ? 1 : 0);
    record.started = os::utc_iso(os::unix_now() - 7200);
    if (parent != nullptr) {
      record.state = std::string(k_state_working);
      record.parent = parent->id;
    }
    write_record(m_store, made, record);
    write_bytes(made.ready(), "");
    return made;
  }

  // A message filed `age_s` seconds ago.
  void message(const Perch& to, std::int64_t age_s, Deferred deferred = Deferred::no) {
    Filed filed = file_message(m_store, to, "bob", "hello\n", deferred);
    fs::last_write_time(to.inbox() + "/" + filed.name, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }

  top::Snapshot snapshot(std::int64_t stale_s = 600) {
    top::Model model(m_store, top::ModelOptions{stale_s, false});
    return model.refresh();
  }
};

std::string attention_of(const top::Snapshot& s) {
  std::string all;
  for (const auto& item : s.attention) {
    all.append(item.text).append("\n");
  }
  return all;
}

// Each row: a store with one thing wrong (or right), and what the list of
// what needs attention must say of it.
TEST_F(TopModelTest, NeedsAttentionNamesEachKindOfTroubleWithItsAge) {
  struct Case {
    const char* name;
    std::function<void(TopModelTest&)> lay_out;
    const char* expected; // nullptr: nothing about alice
    std::int64_t least_age_s;
  };
  const Case cases[] = {
      {"a message waiting an hour, no listener",
       [](TopModelTest& t) { t.message(t.perch("alice", Holder::alive), 3600); },
       "alice: 1 message waiting, the oldest 60 min, and no listener", 3600},
      {"a message waiting a minute, no listener",
       [](TopModelTest& t) { t.message(t.perch("alice", Holder::alive), 60); }, nullptr, 0},
      {"a deferred message waiting an hour for a listener",
       [](TopModelTest& t) {
         Perch alice = t.perch("alice", Holder::alive);
         t.message(alice, 3600, Deferred::yes);
         t.m_listener.emplace(alice.listener_lock());
         ASSERT_FALSE(t.m_listener->acquire());
       },
       nullptr, 0},
      {"a ready marker whose holder is gone", [](TopModelTest& t) { t.perch("alice", Holder::dead); },
       "stale listener: alice (ready marker, but holder pid", 0},
      {"a worker whose holder is gone",
       [](TopModelTest& t) {
         Perch alice = t.perch("alice", Holder::alive);
         t.perch("alice-w1", Holder::dead, &alice);
       },
       "orphan worker: alice-w1", 7200},
      {"a dead letter of alice's Psyche",
       [](TopModelTest& t) {
         t.perch("alice", Holder::alive);
         fs::create_directories(t.m_root + "/agents/alice/dead-letter");
         write_bytes(t.m_root + "/agents/alice/dead-letter/00000000000000000007.n.bob", "it failed\n");
       },
       "alice's Psyche: 1 dead letter", 0},
      {"alice's Psyche failing a minute ago",
       [](TopModelTest& t) {
         t.perch("alice", Holder::alive);
         Perch psyche = t.perch("alice-psyche", Holder::alive);
         psyche::RunStatus status;
         status.pid = 1;
         status.last_failure = psyche::RunStatus::Failure{os::utc_iso(os::unix_now() - 60), "commune from bob",
                                                          "the agent exited with 1"};
         write_bytes(psyche::status_path(psyche.dir), psyche::status_json(status));
       },
       "alice's Psyche: its agent failed on commune from bob: the agent exited with 1", 60},
      {"a message for a perch another node does not have",
       [](TopModelTest& t) {
         t.perch("alice", Holder::alive);
         fs::create_directories(t.m_root + "/undeliverable");
         write_bytes(t.m_root + "/undeliverable/0123", "body");
         write_bytes(t.m_root + "/undeliverable/0123.json", R"({"to":"carol","reason":"no perch 'carol'"})");
       },
       "undeliverable message 0123 for carol: no perch 'carol'", 0},
      {"a node not heard from for an hour",
       [](TopModelTest& t) {
         t.perch("alice", Holder::alive);
         RemoteView view;
         view.nodes.push_back(RemoteNode{"far", os::unix_now() - 3600, {}});
         write_remote_view(t.m_store, view);
       },
       "node far is offline", 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_listener.reset();
    fs::remove_all(m_root);
    c.lay_out(*this);
    if (HasFatalFailure()) {
      return;
    }
    auto s = snapshot();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    std::string all = attention_of(s);
    if (c.expected == nullptr) {
      EXPECT_THAT(all, ::testing::Not(HasSubstr("alice"))) << all;
      continue;
    }
    auto found = std::find_if(s.attention.begin(), s.attention.end(),
                              [&](const top::Attention& a) { return a.text.find(c.expected) != std::string::npos; });
    ASSERT_NE(found, s.attention.end()) << all;
    if (c.least_age_s > 0) {
      ASSERT_TRUE(found->age_s);
      EXPECT_GE(*found->age_s, c.least_age_s);
      EXPECT_LT(*found->age_s, c.least_age_s + 60);
    }
  }
}

// An inbox that cannot be listed is an error said for that perch, never
// zero pending; the other perches are counted as ever.
TEST_F(TopModelTest, AnInboxThatCannotBeListedIsNotTakenForAnEmptyOne) {
  Perch alice = perch("alice", Holder::alive);
  Perch bob = perch("bob", Holder::alive);
  message(bob, 5);
  message(bob, 5);
  fs::remove_all(alice.inbox());
  write_bytes(alice.inbox(), "not a directory");
  auto s = snapshot();
  ASSERT_EQ(s.perches.size(), 2u);
  EXPECT_FALSE(s.perches[0].pending.has_value());
  EXPECT_EQ(s.perches[1].pending, 2u);
  EXPECT_EQ(s.pending, 2u);
  EXPECT_THAT(attention_of(s), HasSubstr("cannot count: cannot list the inbox '" + alice.inbox() + "'"));
}

// The live view lists an inbox again only once its directory changed; a
// message filed right after a refresh, in the same tick of the file
// system's clock (the directory's time unchanged), must still be counted.
TEST_F(TopModelTest, AFollowingModelCountsWhatCameRightAfterItsLastLook) {
  Perch alice = perch("alice", Holder::alive);
  top::Model model(m_store, top::ModelOptions{600, true});
  for (std::size_t n = 1; n <= 3; ++n) {
    auto stamp = fs::last_write_time(alice.inbox());
    file_message(m_store, alice, "bob", "hello\n", Deferred::no);
    if (n > 1) {
      fs::last_write_time(alice.inbox(), stamp);
    }
    auto s = model.refresh();
    ASSERT_EQ(s.perches.size(), 1u);
    EXPECT_EQ(s.perches[0].pending, n);
    EXPECT_EQ(s.filed_minute, n) << "the journal's filed events, followed";
  }
  remove_message(alice, pending_messages(alice).front());
  EXPECT_EQ(model.refresh().perches[0].pending, 2u);
}

} // namespace
} // namespace vell
