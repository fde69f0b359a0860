// What `vell top` shows, built from the store and the journal into plain
// structs: no drawing here, so that the plain snapshot, the full screen and
// the tests all read the same facts.
//
// A Model reads the journal's recent past once, then follows it (when asked
// to), and reads the store afresh on each refresh: the perches (a walk and
// the classification `doctor` makes, without its look for temporary files),
// each inbox by its listing only, the other nodes' mirror, the Psyches'
// status files and dead letters, and what waits in ROOT/undeliverable/. It
// reads only: it takes no lock a listener needs, moves and removes nothing,
// and never creates the state root or anything in it.
//
// Texts in here are as they were read; whoever shows them makes them safe
// to print.
#pragma once

#include "core/inbox.hpp"
#include "core/journal.hpp"
#include "core/store.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vell::top {

struct ModelOptions {
  std::int64_t stale_s = 600;  // a message waiting longer with no listener needs attention
  bool follow = false;         // follow the journal after reading its past (the live screen)
  std::size_t flow_kept = 200; // events kept for the flow
};

// A Psyche's state, on the row of its Self.
struct PsycheFacts {
  bool running = false;
  std::optional<std::string> last_input; // when its agent last handled an input (UTC), as far as the journal tells
  std::optional<std::size_t> waiting;    // inputs in SELF-psyche's inbox; nullopt: could not be counted
  std::optional<std::size_t> pulses;     // scheduled pulses; nullopt: pulses.json could not be read
  std::size_t dead_letters = 0;
  bool unwell = false;
};

struct PerchRow {
  std::string id;                        // ID, or ID@NODE for another node's
  std::size_t depth = 0;                 // 0 for a perch, 1 for its worker, 2 for the worker's...
  std::string state;                     // active, offline, broken, or "?" when it could not be told
  std::string listening;                 // inotify, fifo, no; "?" when it could not be told; empty for another node's
  std::optional<std::size_t> pending;    // nullopt: could not be counted (or not reported)
  std::optional<std::int64_t> oldest_s;  // age of the oldest pending message
  std::optional<std::string> handed_out; // the last hand-out the journal tells of (UTC)
  std::string session;
  std::string project;
  std::optional<PsycheFacts> psyche;
  std::string node;    // empty for this node's perches
  std::string problem; // why it is broken or "?"
};

struct Attention {
  std::string text;
  std::optional<std::int64_t> age_s;
  std::string perch; // the perch it concerns; empty for none
};

struct Snapshot {
  std::int64_t taken_s = 0;
  std::string node;
  std::string root;
  bool root_exists = true;
  std::vector<std::string> errors; // what could not be read: the counts below may be short
  std::size_t active = 0;
  std::size_t offline = 0;
  std::size_t broken = 0;
  std::size_t unknown = 0;          // perches whose state could not be told
  std::size_t pending = 0;          // in every perch of this node that could be counted
  std::size_t filed_minute = 0;     // `filed` events in the last minute
  std::size_t filed_hour = 0;       // and in the last hour
  bool hour_complete = true;        // false when the journal was not read back a whole hour
  std::size_t journal_skipped = 0;  // journal lines that could not be parsed, skipped
  std::vector<Attention> attention; // errors first, then the oldest first
  std::vector<PerchRow> perches;    // this node's, workers right after their parent
  std::vector<PerchRow> remote;     // other nodes' (removed ones left out)
  std::vector<JournalEvent> flow;   // the latest events, newest first
};

// A perch opened: its pending messages and its latest events.
struct PerchDetail {
  std::string id;
  std::vector<Message> messages;
  std::vector<std::string> lines;   // as `vell inbox` lists them, one per message (no newline)
  std::vector<JournalEvent> events; // newest first
  std::string error;                // what could not be read; empty when all was
};

class Model {
public:
  Model(const Store& store, ModelOptions options);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Takes in what the journal gained since the last call (the first call
  // reads its past), then reads the store. Never throws for what cannot be
  // read: that is in `errors` (or the attention list, for one perch).
  Snapshot refresh();

  // Readable when the journal may have grown; -1 while it is not followed
  // (not asked to, or no journal directory yet: then refresh() tries again).
  int change_fd() const;

  // The pending messages of perch `id` (which may be a worker) and its
  // latest events (at most `events`): read back from the journal's end,
  // or, given what `previous` showed of the same perch, those followed
  // since put before them.
  PerchDetail detail(const std::string& id, std::size_t events, const PerchDetail* previous = nullptr) const;

  // The first `lines` lines of a pending message's body, at most `bytes`
  // read, as they are (not yet safe to print); the error when it cannot be
  // read, "handed out meanwhile" when it has gone.
  std::string body_head(const std::string& id, const Message& message, std::size_t lines, std::size_t bytes,
                        std::string& error) const;

private:
  struct JournalState;
  struct InboxGlance;

  void read_journal_past(Snapshot& snapshot);
  void follow_journal(Snapshot& snapshot);
  void take_event(const JournalEvent& e, bool newest);
  InboxGlance glance(const Perch& perch);

  const Store& m_store;
  ModelOptions m_options;
  std::unique_ptr<JournalState> m_journal;
  std::map<std::string, std::string> m_projects;                 // record cwd -> project name
  std::map<std::string, std::unique_ptr<InboxGlance>> m_inboxes; // inbox path -> its last listing
};

// Counts the inbox of `perch` by listing it: how many messages, and the
// name of the oldest. Error(system) when it cannot be listed; a missing
// inbox holds none.
struct InboxCount {
  std::size_t messages = 0;
  std::string oldest; // its name in inbox/; empty when there is none
};
InboxCount count_inbox(const Perch& perch);

} // namespace vell::top
