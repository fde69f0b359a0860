// How the Psyche runtime judges its agent's failures: what is retried, held,
// made a dead letter, and when the agent itself is unwell.
#include "psyche/health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vell::psyche {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each input failure before the last is retried after 1000 ms doubled per attempt: attempt 1 waits
// 1000, attempt 2 waits 2000, attempt 3 waits 4000. The k_max_attempts-th failure holds the input.
TEST(PsycheHealth, AnInputIsRetriedWithBackoffThenHeldUntilAnotherIsHandled) {
  Health health;
  const std::vector<std::string> pending = {"inbox/a", "inbox/b"};
  std::int64_t now = 0;
  for (int attempt = 1; attempt < k_max_attempts; ++attempt) {
    ASSERT_EQ(health.choose(pending, now), "inbox/a");
    auto verdict = health.failed("inbox/a", FailureKind::input, now);
    EXPECT_EQ(verdict.next, Health::Next::retry);
    EXPECT_EQ(verdict.attempt, attempt);
    EXPECT_EQ(verdict.at_ms, now + (std::int64_t{1000} << (attempt - 1)));
    // While a retry is waiting, choose gives nothing, not even the other input.
    EXPECT_EQ(health.choose(pending, verdict.at_ms - 1), std::nullopt) << "nothing before the retry, b neither";
    now = verdict.at_ms;
  }
  auto last = health.failed("inbox/a", FailureKind::input, now);
  EXPECT_EQ(last.next, Health::Next::hold);
  EXPECT_TRUE(health.held("inbox/a"));
  EXPECT_EQ(health.choose(pending, now), "inbox/b") << "a held input is passed over";
  EXPECT_EQ(health.choose({"inbox/a"}, now), std::nullopt) << "and alone it waits";
  // The next success turns the held input into a dead letter; recovered is false because the agent
  // was never unwell.
  auto success = health.succeeded();
  EXPECT_THAT(success.dead_letters, ElementsAre("inbox/a"));
  EXPECT_FALSE(success.recovered);
}

TEST(PsycheHealth, DifferentInputsFailingInARowMakeTheAgentUnwellAndChargeNothing) {
  Health health;
  std::int64_t now = 0;
  for (int i = 0; i < k_max_attempts; ++i) {
    health.failed("inbox/a", FailureKind::input, now);
  }
  ASSERT_TRUE(health.held("inbox/a"));
  // A failure on a different input right after one was held blames the agent: it becomes unwell
  // with a 10 000 ms wait from now = 0, and the hold is lifted.
  auto verdict = health.failed("pulse:1", FailureKind::input, now);
  EXPECT_EQ(verdict.next, Health::Next::unwell);
  EXPECT_TRUE(verdict.newly_unwell);
  EXPECT_EQ(verdict.at_ms, 10'000);
  EXPECT_FALSE(health.held("inbox/a")) << "the agent is to blame: nothing stays held";
  EXPECT_EQ(health.choose({"inbox/a", "inbox/b"}, 9'999), std::nullopt);
  EXPECT_EQ(health.choose({"inbox/a", "inbox/b"}, 10'000), "inbox/a");

  // Each try that fails doubles the wait, up to five minutes, and is said once.
  std::vector<std::int64_t> waits;
  // Later failures double the wait (20 000, 40 000, and so on) up to a cap of 300 000;
  // newly_unwell is reported only the first time.
  for (int i = 0; i < 7; ++i) {
    auto again = health.failed("inbox/a", FailureKind::input, now);
    EXPECT_FALSE(again.newly_unwell);
    waits.push_back(again.at_ms - now);
  }
  EXPECT_THAT(waits, ElementsAre(20'000, 40'000, 80'000, 160'000, 300'000, 300'000, 300'000));
  // The next try is not the input the last one failed on, when another waits.
  EXPECT_EQ(health.choose({"inbox/a", "inbox/b"}, now + 300'000), "inbox/b");
  auto success = health.succeeded();
  EXPECT_TRUE(success.recovered);
  EXPECT_THAT(success.dead_letters, IsEmpty());
  EXPECT_FALSE(health.unwell());
}

// cannot_run makes the agent unwell at once and charges no attempt to the input; the next try is
// at 5 + 10 000 = 10 005.
TEST(PsycheHealth, AnAgentThatCannotRunIsUnwellAtOnce) {
  Health health;
  auto verdict = health.failed("inbox/a", FailureKind::cannot_run, 5);
  EXPECT_EQ(verdict.next, Health::Next::unwell);
  EXPECT_EQ(verdict.attempt, 0);
  EXPECT_EQ(health.attempts("inbox/a"), 0);
  EXPECT_EQ(health.next_ms(), 10'005);
}

// The retry is for inbox/a, but only inbox/b is pending, so choose takes b and drops the retry.
TEST(PsycheHealth, ARetryWhoseInputWentIsForgotten) {
  Health health;
  health.failed("inbox/a", FailureKind::input, 0);
  ASSERT_TRUE(health.retry_pending());
  EXPECT_EQ(health.choose({"inbox/b"}, 0), "inbox/b");
  EXPECT_FALSE(health.retry_pending());
}

} // namespace
} // namespace vell::psyche
