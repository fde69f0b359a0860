// Many listeners at once, more than the system's inotify instances allow:
// each is still woken by its own message, and only by it. These cases use up
// the user's inotify instances while they run, so they run alone.
#include "behaviour_support.hpp"

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace vell_behaviour {
namespace {

// Under a sanitizer each vell is many times larger: fewer of them, still
// more than the 128 inotify instances a user gets by default.
#ifdef VELL_SANITIZED
constexpr int k_crowd = 200;
#else
constexpr int k_crowd = 1000;
#endif

// Raises this process's own descriptor limit to its hard limit; false when
// that leaves fewer than `needed`.
bool allow_descriptors(rlim_t needed) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return false;
  }
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= needed;
}

std::optional<long> inotify_instance_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_instances");
  long value = 0;
  if (in >> value) {
    return value;
  }
  return std::nullopt;
}

// Holds every inotify instance this user can still get, for as long as it lives.
class InotifyHog {
public:
  InotifyHog() {
    for (;;) {
      int fd = ::inotify_init1(IN_CLOEXEC);
      if (fd < 0) {
        m_errno = errno;
        break;
      }
      m_fds.push_back(fd);
    }
  }
  InotifyHog(const InotifyHog&) = delete;
  InotifyHog& operator=(const InotifyHog&) = delete;
  ~InotifyHog() {
    for (int fd : m_fds) {
      ::close(fd);
    }
  }
  int last_errno() const { return m_errno; }

private:
  std::vector<int> m_fds;
  int m_errno = 0;
};

using CrowdTest = VellTest;

TEST_F(CrowdTest, EveryListenerOfACrowdGetsExactlyItsOwnMessage) {
  ASSERT_TRUE(allow_descriptors(4 * k_crowd + 100)) << "this process may not hold a pipe per listener";
  auto id_of = [](int n) { return "crowd" + std::to_string(n); };
  std::vector<std::unique_ptr<Listener>> listeners;
  for (int n = 0; n < k_crowd; ++n) {
    listeners.push_back(start_poll(id_of(n), {"--setup", "--once"}));
    ASSERT_NE(listeners.back(), nullptr);
  }
  for (auto& listener : listeners) {
    ASSERT_TRUE(listener->wait_ready());
  }
  // Beyond the inotify instances the listeners wait on their FIFOs; the
  // listing says which.
  auto listed = vell({"list", "--verbose"});
  ASSERT_EQ(listed.status.code, k_exit_ok) << listed.err;
  auto limit = inotify_instance_limit();
  if (limit && *limit < k_crowd) {
    EXPECT_NE(listed.err.find(" wake=fifo "), std::string::npos) << "no listener is on its FIFO";
  }

  for (int n = 0; n < k_crowd; ++n) {
    auto sent = vell({"send", id_of(n), "S"}, "for " + id_of(n));
    ASSERT_EQ(sent.status.code, k_exit_ok) << id_of(n) << ": " << sent.err;
  }
  for (int n = 0; n < k_crowd; ++n) {
    auto& listener = listeners[static_cast<std::size_t>(n)];
    auto status = listener->wait_exit();
    ASSERT_TRUE(status.has_value()) << id_of(n) << " was not woken";
    EXPECT_TRUE(status->success()) << id_of(n) << ": " << status->describe() << "; " << listener->error_text();
    EXPECT_EQ(listener->output(), handed_out("for " + id_of(n), "S")) << id_of(n);
  }
}

TEST_F(CrowdTest, AListenerWithoutInotifyIsWokenThroughItsFifo) {
  auto limit = inotify_instance_limit();
  ASSERT_TRUE(limit.has_value()) << "cannot read the inotify instance limit";
  if (!allow_descriptors(static_cast<rlim_t>(*limit) + 200)) {
    GTEST_SKIP() << "this process may not hold " << *limit << " inotify instances";
  }
  auto hog = std::make_unique<InotifyHog>();
  ASSERT_EQ(hog->last_errno(), EMFILE) << "inotify instances ran out with errno " << hog->last_errno();

  auto listener = start_ready_poll("F", {"--setup"});
  ASSERT_NE(listener, nullptr);
  EXPECT_TRUE(fs::exists(perch_dir("F") / ".wake")) << "no wake-up FIFO in the perch";
  auto listed = vell({"list", "--verbose"});
  EXPECT_NE(listed.err.find("ACTIVE:F pending=0 wake=fifo"), std::string::npos) << listed.err;
  auto doctor = vell({"doctor"});
  EXPECT_NE(doctor.err.find("listener on its wake-up FIFO: F"), std::string::npos) << doctor.err;

  // Woken for each message, the FIFO having been emptied in between; a
  // deferred one waits for the next normal one, as it does with inotify.
  ASSERT_TRUE(deliver("F", "S", "first"));
  ASSERT_TRUE(listener->read_messages(1));
  DeferredScenario scenario{
      .send_deferred =
          [&] {
            return vell({"send", "--deferred", "F", "S"}, "later");
          },
      .send_normal =
          [&] {
            return vell({"deliver", "F", "S"}, "second");
          },
      .inbox = inbox("F"),
      .already_waiting = 0,
      .expected = handed_out("first", "S") + handed_out("later", "S") + handed_out("second", "S"),
      .window = std::chrono::milliseconds(300),
      .arrival = k_liveness,
  };
  ASSERT_TRUE(deferred_waits_for_next_normal(*listener, scenario));
  EXPECT_EQ(listener->output(), handed_out("first", "S") + handed_out("later", "S") + handed_out("second", "S"));

  // A listener started once inotify is free again uses it, and the FIFO
  // the earlier one left is removed.
  listener.reset();
  hog.reset();
  auto again = start_ready_poll("F");
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(fs::exists(perch_dir("F") / ".wake")) << "the old FIFO was left";
  ASSERT_TRUE(deliver("F", "S", "third"));
  ASSERT_TRUE(again->read_messages(1));
}

} // namespace
} // namespace vell_behaviour
