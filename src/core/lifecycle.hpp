// A perch's life in one place: making perches and workers, walking the
// store, telling whether a perch is held, ending its listener, sweeping a
// worker away.
//
// An error is never absence. Every reader here tells "absent" (ENOENT, and
// ESRCH for a process) from "could not look": a failed read is never taken
// for a missing record, a free lock or a dead holder, and nothing is deleted,
// moved or signalled on the strength of one.
#pragma once

#include "core/record.hpp"
#include "core/store.hpp"
#include "os/fs.hpp"
#include "os/lock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// ---- The perch record, info.json

enum class RecordStatus {
  ok,
  missing,    // no info.json
  malformed,  // info.json is there but is not a usable record
  unreadable, // info.json could not be read: nothing is known of it
};

struct RecordRead {
  RecordStatus status = RecordStatus::missing;
  PerchRecord record;  // meaningful only when status is ok
  std::string problem; // why it is not ok, naming the file: "info.json is missing", "cannot read 'PATH': ..."

  const PerchRecord* get() const { return status == RecordStatus::ok ? &record : nullptr; }
};

// Reads the perch's record; never throws.
RecordRead read_record(const Perch& perch);

// Replaces the perch's record atomically (Error, exit 3, on failure).
void write_record(const Store& store, const Perch& perch, const PerchRecord& record);

// ---- Making perches

// A record naming `holder` and its start time as the holder of perch `id`,
// keeping what an earlier record said where it still applies (session,
// state, parent, extra keys). Error(system) when the holder's start time
// cannot be read.
PerchRecord holder_record(const std::string& id, std::uint64_t holder, const RecordRead* previous);

// Creates the directories of perch `id` (the perch, inbox/ and tmp/), in the
// flat layout or nested under `parent`; what exists already is kept. Creates
// the state root when missing. Writes no record and no ready marker.
Perch make_perch(const Store& store, const std::string& id, const Perch* parent = nullptr);

// Finds perch `id` (flat or nested) or makes it in the flat layout, and
// makes sure of its inbox/ and tmp/ directories.
Perch ensure_perch(const Store& store, const std::string& id);

// Whose session a perch is announced for.
enum class SessionOf {
  environment, // VELL_SESSION_ID's: recorded in the record and the session map
  none,        // nobody's: a Psyche's perch, which must never take over its Self's session
};

// Writes the ready marker and, when `holder` is given, a record naming it
// as the holder; records the session as `session` says.
void announce_perch(const Store& store, const Perch& perch, std::optional<std::uint64_t> holder,
                    SessionOf session = SessionOf::environment);

// Creates the next worker perch PARENT-wN nested under `parent` (N past the
// parent's .working-counter and every existing worker, taken under the
// counter's lock; mkdir is the final guard), held by `holder`, in state
// "working". On any failure nothing of the worker is left behind.
Perch create_worker(const Store& store, const Perch& parent, std::uint64_t holder, const std::string& session_id);

// ---- Walking the store

struct PerchEntry {
  Perch perch;
  RecordRead record;

  // A worker perch: nested under a parent, or recorded in state "working"
  // (the flat layout of older versions).
  bool is_worker() const;
};

// Every perch with its record, each parent directly followed by its nested
// workers. nullopt when there is no state root; the root is checked
// otherwise. Error(system) when the store cannot be listed.
std::optional<std::vector<PerchEntry>> walk(const Store& store);

// The perches a session hook looks at: with a listed session map, the
// perches it lists (those that still exist) and the workers nested under
// them; otherwise, as the repair path, every perch (walk). nullopt when
// there is no state root. The caller still checks each record's session.
std::optional<std::vector<PerchEntry>> session_entries(const Store& store, const std::optional<SessionMap>& map);

// ---- Liveness

enum class Life { alive, dead, unknown };

struct Liveness {
  Life life = Life::unknown;
  bool listening = false;  // a listener holds the perch's lock
  bool failed = false;     // unknown because a read failed, not because the record is unusable
  std::string why;         // for dead and unknown: the reason, naming the pid or what could not be read
  bool lock_probed = true; // false when the answer came without a look at the lock (no ready marker)
};

// What a walk has learnt, so that it looks at each thing once: holder
// processes, (pid, start time) -> whether it runs, for a holder of many
// perches; which listener locks are held, from one read of /proc/locks where
// that can be trusted, once the walk is long enough to be worth it; and, when made for a store, an open handle on its
// perch directory, so that a look at a perch's files walks only the path
// below it. Only answers that were read are kept, never a failure. One
// walk's snapshot: made fresh for each.
class HolderCache {
public:
  HolderCache() = default;
  explicit HolderCache(const Store& store);

  std::optional<bool> find(std::uint64_t pid, std::optional<std::uint64_t> start) const;
  void keep(std::uint64_t pid, std::optional<std::uint64_t> start, bool alive);

  // lstat of a path, and the entries of a directory, through the handle
  // when they lie below the perch directory.
  os::Result<os::FileInfo> file_info(const std::string& path) const;
  os::Result<std::vector<os::DirEntry>> list_entries(const std::string& path) const;

  // Whether a listener holds the perch's lock: from the lock table when one
  // could be read and checked (`from_table` set: its "not held" is not
  // certain), else by probing the lock.
  os::Result<bool> listener_lock_held(const Perch& perch, bool& from_table);

private:
  struct Entry {
    std::uint64_t pid;
    std::optional<std::uint64_t> start;
    bool alive;
  };
  std::vector<Entry> m_entries; // the last few holders; a walk meets them in runs
  std::optional<os::DirHandle> m_below;
  std::string m_below_prefix; // the perch directory and "/", the handle's paths
  std::optional<os::LockTable> m_locks;
  int m_probes = 0;      // locks probed one by one before the table is read
  int m_table_tries = 0; // perches tried as the table's sample
};

// Who holds the perch. alive: a listener holds its lock, or the recorded
// holder runs. dead: no listener holds the lock and the record names a holder
// that positively does not run. unknown: the lock, the record or /proc could
// not be read (failed), or the record is missing or malformed. /proc is read
// only when no listener holds the lock; with `cache`, once per holder.
Liveness holder_liveness(const Perch& perch, const RecordRead& record, HolderCache* cache = nullptr);

// Whether the perch is ACTIVE: alive when it has a ready marker and a live
// holder; dead (offline) when it has no marker or its holder is dead;
// unknown when that cannot be told, as holder_liveness says.
Liveness activity(const Perch& perch, const RecordRead& record, HolderCache* cache = nullptr);

// Takes the perch's listener lock, held through `lock` (made on the perch's
// .listener.lock) until it is released: false when a listener holds it.
// Probes by 'vell list' and 'vell stop' hold the lock for a moment too, so a
// busy lock is tried again briefly before it counts as held. Error(system)
// when the lock file cannot be opened or locked for another reason.
bool claim_listener_lock(os::FileLock& lock);

// Whether a listener holds the perch's lock now (a missing lock file: none
// does). Error(system) when the lock cannot be probed.
bool listener_running(const Perch& perch);

// ---- Ending a listener

// Ends the perch's listener, if one runs. A process is signalled only when
// the kernel lists it as holding the perch's listener lock and the record
// names it (pid and start time), so a reused pid or a foreign process is
// never signalled. Waits up to `grace_ms` after SIGTERM (a listener that
// finishes work first, such as a Psyche run, may need more than the 3 s
// a poll does), then sends SIGKILL and waits 2 s more. Messages stay in the
// inbox. Error(system) when the listener state cannot be established, the
// holder is not named by the record, or it does not end.
void end_listener(const Perch& perch, std::int64_t grace_ms = 3000);

// Removes the ready marker; a missing marker is fine (Error, exit 3, otherwise).
void clear_ready(const Perch& perch);

// ---- A Self's Psyche

// The perch of SELF's Psyche, SELF-psyche, when a Psyche runs on it (its
// listener lock is held); nullopt when there is none or it does not run.
// Error(system) when that cannot be told.
std::optional<Perch> running_psyche(const Store& store, std::string_view self);

// ---- Workers

// The parent of a worker perch: the directory it is nested in, else the
// record's `parent`, else the id's "-wN" prefix. nullopt only when it
// positively does not exist; Error(system) when it cannot be looked up.
std::optional<Perch> worker_parent_perch(const Store& store, const PerchEntry& worker);

enum class SweepMode {
  orphan,       // the holder is known dead: refuse if a listener holds the worker
  end_listener, // the session is over: end the worker's listener first
};

struct SweepResult {
  std::size_t moved = 0;  // messages refiled in the parent's inbox
  std::string kept_aside; // where the inbox was kept when there is no parent
};

// Sweeps a worker perch away without losing a message. Holding the worker's
// listener lock throughout, it refiles each pending message in the parent's
// inbox (sender and order kept) and removes it from the worker only once it
// is filed; without a parent it moves the inbox to ROOT/orphaned/ID-TIME/.
// It then confirms the inbox is gone (rmdir, which fails on anything left)
// and only then removes the worker. Any failure stops the sweep of this
// worker with everything not yet moved still in place (Error, exit 3); a
// crash can leave a message in both inboxes, never in neither.
SweepResult sweep_worker(const Store& store, const PerchEntry& worker, SweepMode mode);

// Whether `worker` is a worker directory with nothing in it, not even a
// record: the remains of a sweep stopped just before its last rmdir. It
// holds nothing and belongs to nobody. Error(system) when it cannot be listed.
bool empty_remains(const PerchEntry& worker);

// Removes such remains and returns true; false, touching nothing, when the
// worker is anything else (rmdir refuses a directory that gained an entry
// meanwhile). Error(system) when it cannot be looked at or removed.
bool remove_empty_remains(const PerchEntry& worker);

} // namespace vell
