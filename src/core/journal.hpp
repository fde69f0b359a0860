// The journal: every event of a message's life and of a perch's life, one
// JSON object a line, under ROOT/journal/ (journal.jsonl, then
// journal.1.jsonl ... as it rotates by size). It is for looking, never the
// store: a line that cannot be written fails, retries and delays nothing;
// the failure is kept for the command to say once (take_warning).
//
//   {"t":"2026-12-13T10:02:03.123456Z","event":"filed","perch":"alice",
//    "id":"3f2a...","from":"bob","to":"alice","kind":"normal","bytes":12}
//
// Every line has `t` (UTC, microseconds), `event` and `perch` (the perch it
// happened at; null for none); a message's events also `id`, `from`, `to`,
// `kind` and `bytes`; never a body. Texts are made UTF-8 (U+FFFD) and JSON
// escapes every control character, so no field can break a line.
//
// VELL_JOURNAL=off turns it off; VELL_JOURNAL_MAX_MB (8) and
// VELL_JOURNAL_FILES (8) set the size of a file and how many are kept.
#pragma once

#include "core/store.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

namespace os {
class RotatingLog;
class Wakeup;
} // namespace os

struct JournalSettings {
  bool on = true;
  std::uint64_t max_bytes = std::uint64_t{8} * 1024 * 1024;
  int files = 8;
};

// The settings the environment gives; a value that is not a number in
// range is ignored (the default holds).
JournalSettings journal_settings();

// ROOT/journal and the base name of its files.
std::string journal_dir(const Store& store);
inline constexpr std::string_view k_journal_base = "journal";

class Journal {
public:
  Journal(std::string dir, JournalSettings settings);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends one line: `t`, `event`, `perch` (empty: null), then `fields`.
  // Never throws; safe from several threads.
  void record(std::string_view event, std::string_view perch,
              const nlohmann::ordered_json& fields = nlohmann::ordered_json::object());

  // A line saying why the journal could not be written, the first time it
  // could not since the last call; nullopt when it could, or it was said.
  std::optional<std::string> take_warning();

  bool on() const { return m_settings.on; }

private:
  std::string m_dir;
  JournalSettings m_settings;
  std::unique_ptr<os::RotatingLog> m_log;
  std::mutex m_mutex;
  std::optional<std::string> m_failure; // not yet said
  bool m_said = false;
};

// The journal of `store`'s state root, one per root and process.
Journal& journal(const Store& store);

// The fields of a message's event.
nlohmann::ordered_json message_fields(std::string_view id, std::string_view from, std::string_view to,
                                      std::string_view kind, std::uint64_t bytes);

// The time a journal line carries: UTC with microseconds.
std::string journal_time();

} // namespace vell

namespace vell {

// ---- Reading it

// One line of the journal, parsed. `t` and `event` are empty for a line
// that is JSON without them.
// (Its implicit moves are noexcept: nlohmann::json's move throws nothing.)
// NOLINTNEXTLINE(bugprone-exception-escape)
struct JournalEvent {
  nlohmann::json json;
  std::string t;
  std::string event;
  std::string perch;
  std::string id;

  // The string value of `key`, empty when it is missing or not a string.
  std::string text(const char* key) const;
};

// A line's event, or nullopt when it is no JSON object (a torn last line,
// garbage).
std::optional<JournalEvent> parse_journal_line(std::string_view line);

// What a reading saw besides the events.
struct JournalReading {
  std::size_t skipped = 0; // lines that could not be parsed
};

// Reads the journal's lines from the newest backwards, calling `visit`
// with each event until it returns false. Reads only as far back as that
// takes. Error(system) when a journal file cannot be read (a missing
// journal has no lines).
JournalReading read_journal_backwards(const Store& store, const std::function<bool(const JournalEvent&)>& visit);

// Reads every line, oldest first, calling `visit` with each event.
JournalReading read_journal(const Store& store, const std::function<void(const JournalEvent&)>& visit);

// Follows the journal: waits for lines appended after it was made (or
// from the current file's start), across rotations, each once.
class JournalFollower {
public:
  enum class From {
    end,   // only lines appended after it was made
    start, // the current file's lines too, from its first (read_older has the rest)
  };
  explicit JournalFollower(const Store& store, From from = From::end);

  // The lines of the files older than the one it started with, oldest
  // first: with From::start, together with what next() gives, every line
  // once. Files last modified before `modified_since_ns` (wall clock) are
  // passed over. Error(system) when one cannot be read.
  JournalReading read_older(std::int64_t modified_since_ns, const std::function<void(const JournalEvent&)>& visit);
  ~JournalFollower();
  JournalFollower(const JournalFollower&) = delete;
  JournalFollower& operator=(const JournalFollower&) = delete;

  // The events appended since the last call, waiting up to `timeout_ms`
  // (-1: for ever) for some, or for a stop signal on `stop` (then none).
  // Error(system) when the journal cannot be read.
  std::vector<JournalEvent> next(int timeout_ms, os::Wakeup* stop);

  // Readable when the journal may have grown: for a caller that waits on
  // other things too and then calls next(0, nullptr).
  int change_fd() const;

  std::size_t skipped() const { return m_skipped; }

private:
  struct State;
  std::unique_ptr<State> m_state;
  std::size_t m_skipped = 0;
  const Store& m_store;
};

} // namespace vell
