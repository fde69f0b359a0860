// How the runtime judges the agent's failures: which input to give next,
// when to try a failed one again, when an input is to blame (a dead letter)
// and when the agent is (unwell).
//
// - An input that fails is tried again after 1, 2, 4 and 8 s, before any
//   other input. After its fifth failure it is held: it stays where it is and
//   the next input is given. A held input becomes a dead letter only once the
//   agent has handled some other input, which shows that the fault is the
//   input's, not the agent's.
// - The agent is unwell when it cannot be run at all (it cannot be started,
//   or the shell says 126 or 127) or when two different inputs failed in a
//   row. Then no input is charged or held: every input stays, nothing is
//   given until a wait is over (10 s, doubling to 5 min), one input is tried,
//   and Self is told once per spell. The first input handled ends the spell.
//   The input tried is the first due, unless the last try ran the agent and
//   failed on it: then the next one, so that an input at fault cannot keep a
//   recovered agent looking unwell.
//
// Times are on the monotonic clock, in milliseconds. Inputs are named by
// the caller: a message by where it lies, a pulse by a name of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vell::psyche {

inline constexpr int k_max_attempts = 5;

enum class FailureKind {
  input,      // the agent ran and did not handle the input
  cannot_run, // the agent could not be run at all
};

class Health {
public:
  enum class Next {
    retry,  // try the same input again at `at_ms`
    hold,   // the input failed its last attempt: held, the next one is given
    unwell, // the agent is unwell: nothing until `at_ms`
  };

  struct Verdict {
    Next next = Next::retry;
    int attempt = 0;           // the input's failures so far (0 when it was not charged)
    std::int64_t at_ms = 0;    // for retry and unwell
    bool newly_unwell = false; // a spell began: tell Self
  };

  Verdict failed(const std::string& input, FailureKind kind, std::int64_t now_ms);

  struct Success {
    std::vector<std::string> dead_letters; // held inputs, now known to be at fault
    bool recovered = false;                // an unwell spell ended
  };

  // An input was handled.
  Success succeeded();

  // Which of `candidates` (the inputs that could be given now, in the order
  // they are due) to give at `now_ms`; nullopt when none may be given yet.
  // A retry whose input is no longer among the candidates is forgotten.
  std::optional<std::string> choose(const std::vector<std::string>& candidates, std::int64_t now_ms);

  // When choose() may next give something it refuses now; nullopt when only
  // new input can change its answer.
  std::optional<std::int64_t> next_ms() const;

  // True while an input waits for its retry: nothing else, no pulse either, comes first.
  bool retry_pending() const { return m_retry.has_value(); }

  bool unwell() const { return m_unwell.has_value(); }
  bool held(const std::string& input) const { return m_held.count(input) > 0; }

  // The failures of `input` so far (what its next attempt is numbered after).
  int attempts(const std::string& input) const;

  // The input whose failure is being retried, if any.
  std::optional<std::string> retrying() const;

  // An input went away (handled, kept aside, removed by hand): forget it.
  void forget(const std::string& input);

private:
  struct Retry {
    std::string input;
    std::int64_t at_ms = 0;
  };
  struct Spell {
    std::int64_t wait_ms = 0;
    std::int64_t next_ms = 0;
  };

  Verdict become_unwell(std::int64_t now_ms);

  std::optional<Retry> m_retry;
  std::map<std::string, int> m_attempts;
  std::set<std::string> m_held;
  std::set<std::string> m_failed_in_row; // different inputs failed since the last success
  std::optional<Spell> m_unwell;
  std::optional<std::string> m_avoid; // the input an unwell spell's last try failed on
};

} // namespace vell::psyche
