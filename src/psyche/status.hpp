// What a running Psyche says of itself, for `vell live status`: written by
// the run to SELF-psyche/psyche-run.json (atomically, whenever it changes)
// and read by anyone. It is for looking only: a status that cannot be
// written is logged, never a reason to stop or delay an input.
//
//   {"pid":4242,"pid_start":123456,"started":"2026-12-13T09:00:00Z","agent":"COMMAND","stop_grace_s":30,
//    "in_hand":{"kind":"commune","sender":"alice","since":"...","since_ms":1765616400000,
//               "attempt":1,"handed_again":false},
//    "next_pulse":"...","last_save":"...","last_commit":"...","conversation":"ID",
//    "last_failure":{"at":"...","input":"commune from alice","why":"..."},
//    "unwell":{"since":"...","next_try":"..."}}
//
// Absent facts are null. Times are UTC, "YYYY-MM-DDTHH:MM:SSZ".
#pragma once

#include "core/store.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vell::psyche {

struct RunStatus {
  std::uint64_t pid = 0;
  std::uint64_t pid_start = 0; // the run's start time in clock ticks (with the pid, one process)
  std::string started;
  std::string agent;
  std::int64_t stop_grace_s = 0; // what a stop signal leaves it

  struct InHand {
    std::string kind;
    std::string sender;
    std::string since;
    std::int64_t since_ms = 0; // Unix milliseconds, for the elapsed time
    int attempt = 1;
    bool handed_again = false; // handled by an earlier run after its last save
  };
  std::optional<InHand> in_hand;
  std::optional<std::string> next_pulse;
  std::optional<std::string> last_save;
  std::optional<std::string> last_commit;
  std::optional<std::string> conversation;

  struct Failure {
    std::string at;
    std::string input;
    std::string why;
  };
  std::optional<Failure> last_failure;

  struct Unwell {
    std::string since;
    std::string next_try;
  };
  std::optional<Unwell> unwell;
};

std::string status_path(const std::string& psyche_dir);

std::string status_json(const RunStatus& status);

// The status in `text`, or nullopt when it is not one (a garbled file).
std::optional<RunStatus> parse_status(const std::string& text);

// How long a stop signal to the listener of `perch` may take before it is
// killed: when a Psyche run holds it (its status names the pid of the
// perch's record), its stop grace and 3 s more, so that it can finish the
// input in hand and make its last save; otherwise 3 s.
std::int64_t listener_stop_wait_ms(const Perch& perch);

} // namespace vell::psyche
