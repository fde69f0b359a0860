// One listener per perch, deferred messages, reply, and stop.
#include "behaviour_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace vell_behaviour {
namespace {

using ListenerTest = VellTest;

// The first listener keeps running through three refused attempts, and each round delivers one
// more message. Round 0 is refused before anything is handed out, and rounds 1 and 2 after m0 and
// then m1 have been.
TEST_F(ListenerTest, SecondListenerIsRefusedAndNothingIsHandedOutTwice) {
  ASSERT_TRUE(setup("p"));
  auto first = start_ready_poll("p");
  ASSERT_NE(first, nullptr);

  // Refused before and after the first listener has handed something out.
  const std::vector<std::vector<std::string>> attempts = {
      {"poll", "p"}, {"poll", "p", "--once"}, {"poll", "p", "--once"}};
  for (std::size_t round = 0; round < attempts.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto second = vell(attempts[round]);
    // A busy exit code with empty stdout shows the refused poll took nothing. A --once poll that
    // got through would have printed a message and exited ok.
    EXPECT_EQ(second.status.code, k_exit_busy) << second.err;
    EXPECT_TRUE(second.out.empty()) << "the refused listener printed: " << second.out;
    EXPECT_NE(second.err.find("already has a listener"), std::string::npos) << second.err;
    ASSERT_TRUE(deliver("p", "a", "m" + std::to_string(round)));
    // The count passed is a running total: 1, 2 and then 3 messages printed by the first listener.
    ASSERT_TRUE(first->read_messages(round + 1));
  }
  EXPECT_EQ(first->output(), handed_out("m0", "a") + handed_out("m1", "a") + handed_out("m2", "a"));

  auto stopped = vell({"stop", "p"});
  EXPECT_EQ(stopped.status.code, k_exit_ok) << stopped.err;
  EXPECT_NE(stopped.err.find("STOPPED:p"), std::string::npos) << stopped.err;
  // The stopped listener must exit successfully without printing anything more, and its ready file
  // must be gone.
  auto status = first->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(first->output(), handed_out("m0", "a") + handed_out("m1", "a") + handed_out("m2", "a"))
      << "the stopped listener printed more";
  EXPECT_FALSE(fs::exists(perch_dir("p") / "ready"));

  // After the stop, a new one-shot listener is accepted. It hands out the message that was filed
  // while nobody listened.
  ASSERT_TRUE(deliver("p", "b", "after stop"));
  auto next = vell({"poll", "p", "--once"});
  EXPECT_EQ(next.status.code, k_exit_ok) << next.err;
  EXPECT_EQ(next.out, handed_out("after stop", "b"));
}

TEST_F(ListenerTest, DeferredMessageWaitsForTheNextNormalOne) {
  ASSERT_TRUE(setup("p"));
  // The --once listener is started before anything is sent, so it is already waiting when the
  // deferred message arrives.
  auto listener = start_ready_poll("p", {"--once"});
  ASSERT_NE(listener, nullptr);

  std::size_t waiting_after_deferred = 0;
  DeferredScenario scenario{
      .send_deferred =
          [&] {
            auto sent = vell({"send", "--deferred", "p", "a"}, "later");
            // This is counted right after the deferred send. Exactly one file in the inbox shows
            // the deferred message was filed and left waiting, not handed out on its own.
            waiting_after_deferred = names_in(inbox("p")).size();
            return sent;
          },
      .send_normal =
          [&] {
            return vell({"send", "p", "b"}, "now");
          },
      .inbox = inbox("p"),
      .already_waiting = 0,
      .expected = handed_out("later", "a") + handed_out("now", "b"),
      .window = std::chrono::milliseconds(500),
      .arrival = k_liveness,
  };
  EXPECT_TRUE(deferred_waits_for_next_normal(*listener, scenario));
  EXPECT_EQ(waiting_after_deferred, 1u);

  auto status = listener->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(listener->output(), handed_out("later", "a") + handed_out("now", "b"));
  // Once both messages are handed out, the inbox is empty.
  EXPECT_TRUE(names_in(inbox("p")).empty());
}

// Deferred and normal messages filed with nobody listening come out in
// arrival order, whichever kind came first.
TEST_F(ListenerTest, DeferredAndNormalMessagesComeOutInArrivalOrder) {
  ASSERT_TRUE(setup("p"));
  // The sends alternate normal and deferred, starting with a normal one. A single poll printing
  // n1, d1, n2, d2 shows deferred messages are neither held back nor moved to the end.
  ASSERT_EQ(vell({"send", "p", "a"}, "n1").status.code, k_exit_ok);
  ASSERT_EQ(vell({"send", "--deferred", "p", "b"}, "d1").status.code, k_exit_ok);
  ASSERT_EQ(vell({"send", "p", "c"}, "n2").status.code, k_exit_ok);
  ASSERT_EQ(vell({"send", "--deferred", "p", "d"}, "d2").status.code, k_exit_ok);
  auto polled = vell({"poll", "p", "--once"});
  EXPECT_EQ(polled.status.code, k_exit_ok) << polled.err;
  EXPECT_EQ(polled.out, handed_out("n1", "a") + handed_out("d1", "b") + handed_out("n2", "c") + handed_out("d2", "d"));
}

// In each reply call the first id is the recipient and the second the sender, as the answer polled
// from friend's inbox coming from "me" shows.
TEST_F(ListenerTest, ReplyOnlyToSomeoneWhoWroteToYou) {
  for (const char* id : {"me", "friend", "stranger"}) {
    ASSERT_TRUE(setup(id));
  }
  // Nobody wrote to "me": refused, nothing filed.
  auto refused = vell({"reply", "friend", "me"}, "unasked");
  EXPECT_EQ(refused.status.code, k_exit_not_found) << refused.err;
  EXPECT_NE(refused.err.find("NO_MESSAGES"), std::string::npos) << refused.err;
  EXPECT_TRUE(names_in(inbox("friend")).empty());

  // "stranger" wrote and was handed out; "friend" still never wrote.
  ASSERT_TRUE(deliver("me", "stranger", "hello"));
  ASSERT_EQ(vell({"poll", "me", "--once"}).status.code, k_exit_ok);
  // A handed-out message from a different sender gives no right to reply to "friend".
  refused = vell({"reply", "friend", "me"}, "unasked");
  EXPECT_EQ(refused.status.code, k_exit_not_found) << refused.err;
  EXPECT_TRUE(names_in(inbox("friend")).empty());

  // "friend" wrote; its message is handed out, so nothing is pending any more.
  ASSERT_TRUE(deliver("me", "friend", "question"));
  auto polled = vell({"poll", "me", "--once"});
  ASSERT_EQ(polled.out, handed_out("question", "friend"));
  // The empty inbox shows the next reply is allowed on the strength of a message already handed
  // out, not only a pending one.
  ASSERT_TRUE(names_in(inbox("me")).empty());
  auto replied = vell({"reply", "friend", "me"}, "answer");
  EXPECT_EQ(replied.status.code, k_exit_ok) << replied.err;
  EXPECT_NE(replied.err.find("REPLIED:friend"), std::string::npos) << replied.err;
  auto answer = vell({"poll", "friend", "--once"});
  EXPECT_EQ(answer.out, handed_out("answer", "me"));

  // A message still pending counts as well.
  ASSERT_TRUE(deliver("stranger", "friend", "pending"));
  // friend's message is still unpolled in stranger's inbox here, and the reply is accepted all the
  // same.
  replied = vell({"reply", "friend", "stranger"}, "answer 2");
  EXPECT_EQ(replied.status.code, k_exit_ok) << replied.err;
  EXPECT_EQ(vell({"poll", "friend", "--once"}).out, handed_out("answer 2", "stranger"));
}

// stop signals only a vell listener of that perch, whatever the record says.
TEST_F(ListenerTest, StopNeverSignalsAProcessThatIsNotItsListener) {
  std::string error;
  // This is a real unrelated process whose pid and start time can be written into a record. A stop
  // that trusted the record would kill it.
  auto bystander = vell_test::ChildProcess::spawn(options("/bin/sleep", {"60"}), error);
  ASSERT_TRUE(bystander.has_value()) << error;
  bystander->close_stdin();
  auto bystander_start = process_start_time(bystander->pid());
  ASSERT_TRUE(bystander_start.has_value());
  auto own_start = process_start_time(static_cast<int>(::getpid()));
  ASSERT_TRUE(own_start.has_value());

  // A start of nullopt leaves pid_start out of the record. lock_held makes the perch look occupied
  // by a process that is not a vell listener.
  struct Case {
    const char* name;
    std::string id;
    int pid;
    std::optional<std::uint64_t> start;
    bool lock_held; // the listener lock is held, by this test process (not a vell)
  };
  const std::vector<Case> cases = {
      {"the test process, no listener", "own", static_cast<int>(::getpid()), std::nullopt, false},
      {"the test process with its start time, no listener", "own2", static_cast<int>(::getpid()), own_start, false},
      {"another process, no listener", "other", bystander->pid(), bystander_start, false},
      {"another process, lock held by a non-vell", "locked", bystander->pid(), bystander_start, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(setup(c.id));
    // The record names c.pid as this perch's listener.
    std::string record = R"({"vell_id":")" + c.id + R"(","pid":)" + std::to_string(c.pid) +
                         R"(,"mode":"listen","started":"2024-01-01T00:00:00Z","session_id":"","state":"listener")";
    if (c.start) {
      record += R"(,"pid_start":)" + std::to_string(*c.start);
    }
    record += "}";
    ASSERT_TRUE(write_file(perch_dir(c.id) / "info.json", record));
    int lock_fd = -1;
    if (c.lock_held) {
      lock_fd = ::open((perch_dir(c.id) / ".listener.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock_fd, 0);
      // LOCK_NB makes the assertion fail at once, instead of blocking, if the lock is already
      // held.
      ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    }
    auto stopped = vell({"stop", c.id});
    // The lock is released only after stop has returned, so stop ran while the lock was held.
    if (lock_fd >= 0) {
      ::close(lock_fd);
    }
    // A value from try_wait would mean the sleep process had exited, which is what a stop that
    // signalled it would cause.
    EXPECT_FALSE(bystander->try_wait(error).has_value()) << "stop " << c.id << " ended a process that is no listener";
    // With the lock held, stop's exit status is left unchecked. In the other cases, stop reports
    // the perch stopped without having signalled anyone.
    if (!c.lock_held) {
      EXPECT_EQ(stopped.status.code, k_exit_ok) << stopped.err;
      EXPECT_NE(stopped.err.find("STOPPED:" + c.id), std::string::npos) << stopped.err;
    }
  }
}

} // namespace
} // namespace vell_behaviour
