// Scheduled pulses: one-shot reminders Self asks its Psyche for
// ("SCHEDULE_PULSE (<timestamp>): <target_epoch> -- <message>"), kept in
// ROOT/agents/SELF/pulses.json until they fire. The file is the truth: it is
// written atomically and durably before the request is handed to the agent,
// and a wrapper that starts again fires what it holds.
//
//   {"pulses":[{"epoch":1767225600,"message":"...","requested":"...","source":"..."}]}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vell::psyche {

struct PulseRequest {
  std::string timestamp; // as Self wrote it
  std::int64_t epoch = 0;
  std::string message;
};

// The request in `body` (the first "SCHEDULE_PULSE (" in it), or the reason
// it is malformed.
std::variant<PulseRequest, std::string> parse_pulse_request(std::string_view body);

struct ScheduledPulse {
  std::int64_t epoch = 0;
  std::string message;
  std::string requested; // the request's timestamp
  std::string source;    // the inbox file of the request, so a retried request is kept once
};

// The pulses file, read and written whole.
class PulseBook {
public:
  PulseBook(std::string path, bool durable) : m_path(std::move(path)), m_durable(durable) {}

  const std::string& path() const { return m_path; }

  // Reads the file; a missing file holds no pulses. A file that is not a
  // pulses file is moved aside (its new name returned) and the book starts
  // empty. Error(system) when it cannot be read.
  std::optional<std::string> load();

  const std::vector<ScheduledPulse>& pulses() const { return m_pulses; }

  // The pulses in the file at `path`, earliest first, read without changing
  // anything: none when it is missing, nullopt when it is not a pulses file.
  // Error(system) when it cannot be read.
  static std::optional<std::vector<ScheduledPulse>> peek(const std::string& path);

  // Adds a pulse unless one from the same source is kept already, and
  // writes the file (Error, exit 3, when that fails). False when it was kept already.
  bool add(ScheduledPulse pulse);

  // The pulses due at `now`, taken out of the book (the file is not written).
  std::vector<ScheduledPulse> take_due(std::int64_t now);

  // Writes the file (Error, exit 3, on failure).
  void save() const;

  // The earliest epoch in the book, if any.
  std::optional<std::int64_t> next_epoch() const;

  // The lines of the OUTSTANDING_PULSES passive block: the file's path, then
  // `epoch <unix_epoch>: "<body>"` per pulse (the body as a JSON string).
  std::vector<std::string> outstanding_lines() const;

private:
  std::string m_path;
  bool m_durable;
  std::vector<ScheduledPulse> m_pulses;
};

} // namespace vell::psyche
