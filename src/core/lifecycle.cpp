/*
 * Keeps a perch's life on disk: its info.json record, its directories and ready marker, numbered
 * workers under a parent, walks of the store, judgments of whether a perch is held, ending its
 * listener, and sweeping a worker into its parent. A perch is made (make_perch, ensure_perch,
 * create_worker), then announced with a record and a ready marker. Liveness asks the listener lock
 * first and the recorded pid only after; one HolderCache, shared across a walk, remembers process
 * answers and, after many probes, reads the kernel's lock table instead. A sweep holds the
 * worker's listener lock throughout, moves or sets aside its inbox, then removes the rest with the
 * record last. Worker setup, moves, set-aside messages and sweeps each add journal lines.
 */
#include "core/lifecycle.hpp"

#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/ids.hpp"
#include "core/inbox.hpp"
#include "core/journal.hpp"
#include "core/numbers.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/process.hpp"

#include <algorithm>
#include <charconv>

namespace vell {

// ---- The perch record

namespace {

// Sorts a read into four statuses: no such file is missing, any other read error is unreadable
// (naming the path), a parse failure is malformed, else ok. Callers treat unreadable apart from
// the others: announce_perch refuses to rewrite over it, and recorded_holder reports a failure to
// tell.
RecordRead record_from(const Perch& perch, const os::Result<std::string>& text) {
  RecordRead read;
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      read.status = RecordStatus::missing;
      read.problem = "info.json is missing";
    } else {
      read.status = RecordStatus::unreadable;
      read.problem = "cannot read '" + perch.record() + "': " + text.error().message();
    }
    return read;
  }
  auto parsed = parse_record(*text);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    read.status = RecordStatus::malformed;
    read.problem = "info.json: " + *problem;
    return read;
  }
  read.status = RecordStatus::ok;
  read.record = std::move(std::get<PerchRecord>(parsed));
  return read;
}

// `path` below the directory whose path and "/" are `prefix`, or nullopt.
std::optional<std::string> below(const std::string& prefix, const std::string& path) {
  // The path must be strictly longer than the prefix, so the result is never empty: prefix
  // "/r/vellery/" and path "/r/vellery/a/info.json" give "a/info.json", while the prefix itself
  // gives nullopt.
  if (prefix.empty() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return path.substr(prefix.size());
}

} // namespace

RecordRead read_record(const Perch& perch) {
  return record_from(perch, os::read_small_file(perch.record()));
}

void write_record(const Store& store, const Perch& perch, const PerchRecord& record) {
  // The text replaces the file whole; the store's durable() setting is passed along to the write.
  if (auto ec = os::write_file_atomic(perch.record(), serialize_record(record), store.durable())) {
    throw_system("write", perch.record(), ec);
  }
}

// ---- Making perches

PerchRecord holder_record(const std::string& id, std::uint64_t holder, const RecordRead* previous) {
  PerchRecord record;
  // Starting from a record that was read ok keeps what it already says (session, parent, state);
  // only the holder's fields below are overwritten.
  if (previous != nullptr && previous->get() != nullptr) {
    record = *previous->get();
  }
  // The start time goes into pid_start; process_alive later takes the pid and this time together.
  auto start = os::process_start_time(holder);
  if (!start) {
    throw_system("read the start time of process " + std::to_string(holder) + " from",
                 "/proc/" + std::to_string(holder) + "/stat", start.error());
  }
  record.vell_id = id;
  record.pid = holder;
  record.pid_start = *start;
  record.mode = "listen";
  record.started = os::utc_now_iso();
  // An existing state is kept; only a record without one becomes a listener.
  if (record.state.empty()) {
    record.state = std::string(k_state_listener);
  }
  record.cwd = os::current_dir();
  return record;
}

namespace {

void make_perch_dirs(const Perch& perch) {
  // The perch directory comes first so inbox and tmp can be made inside it. ensure_perch also
  // calls this on perches that already exist.
  for (const auto& dir : {perch.dir, perch.inbox(), perch.tmp()}) {
    if (auto ec = os::make_dir(dir, 0700)) {
      throw_system("create", dir, ec);
    }
  }
}

} // namespace

Perch make_perch(const Store& store, const std::string& id, const Perch* parent) {
  store.ensure_root();
  // A top-level perch lives at vellery/ID; with a parent it lives in the parent's nested
  // directory, which is made first, and carries the parent's id.
  Perch perch{id, store.vellery() + "/" + id, std::nullopt};
  if (parent != nullptr) {
    if (auto ec = os::make_dir(parent->nested(), 0700)) {
      throw_system("create", parent->nested(), ec);
    }
    perch = Perch{id, parent->nested() + "/" + id, parent->id};
  }
  make_perch_dirs(perch);
  return perch;
}

Perch ensure_perch(const Store& store, const std::string& id) {
  store.ensure_root();
  if (auto found = store.find(id)) {
    // A found perch has its directories made again, so a perch missing its inbox or tmp is
    // completed.
    make_perch_dirs(*found);
    return *found;
  }
  return make_perch(store, id);
}

void announce_perch(const Store& store, const Perch& perch, std::optional<std::uint64_t> holder, SessionOf session_of) {
  auto session = session_of == SessionOf::environment ? session_from_environment() : std::nullopt;
  if (holder) {
    // Missing or malformed previous records are accepted, and holder_record then starts from an
    // empty one.
    auto previous = read_record(perch);
    if (previous.status == RecordStatus::unreadable) {
      // Rewriting it blind would drop what it says (its session, its parent).
      throw Error(k_exit_system, previous.problem);
    }
    PerchRecord record = holder_record(perch.id, *holder, &previous);
    if (session) {
      record.session_id = *session;
    }
    write_record(store, perch, record);
  }
  // The session map is updated even when no holder was given and no record written.
  if (session) {
    add_to_session_map(store, *session, perch.id, SessionRole::own);
  }
  // The ready marker is touched last, after the record and the session map.
  if (auto ec = os::touch(perch.ready())) {
    throw_system("write the ready marker", perch.ready(), ec);
  }
}

namespace {

// The highest N among the parent's nested workers PARENT-wN.
std::uint64_t highest_worker(const Perch& parent) {
  // Only names "PARENT-w" followed by a decimal count: for parent "p", entries "p-w3", "p-w10" and
  // "p-wx" give 10. A nested directory that does not exist gives 0.
  std::uint64_t highest = 0;
  auto names = os::list_dir(parent.nested());
  if (!names) {
    if (names.error() == std::errc::no_such_file_or_directory) {
      return 0;
    }
    throw_system("list", parent.nested(), names.error());
  }
  std::string prefix = parent.id + "-w";
  for (const auto& name : *names) {
    if (name.rfind(prefix, 0) == 0) {
      if (auto n = parse_decimal(name.substr(prefix.size()))) {
        highest = std::max(highest, *n);
      }
    }
  }
  return highest;
}

} // namespace

Perch create_worker(const Store& store, const Perch& parent, std::uint64_t holder, const std::string& session_id) {
  // The lock, held until return, keeps two creators under the same parent from reading and
  // advancing the counter at the same time.
  os::FileLock lock(parent.working_counter_lock());
  if (auto ec = lock.acquire()) {
    throw_system("lock", parent.working_counter_lock(), ec);
  }
  // The next number is above both the highest existing directory and the stored counter: workers
  // up to w3 with counter 7 try w8 first, so a number the counter remembers is not handed out
  // again.
  std::uint64_t next = highest_worker(parent);
  if (auto text = os::read_file(parent.working_counter())) {
    if (auto counter = parse_decimal(*text, TrailingSpace::allowed)) {
      next = std::max(next, *counter);
    }
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    throw_system("read", parent.working_counter(), text.error());
  }
  if (auto ec = os::make_dir(parent.nested(), 0700)) {
    throw_system("create", parent.nested(), ec);
  }
  // mkdir is the final guard: a number taken by hand is skipped, never shared.
  Perch worker;
  // Each pass advances first; a directory that already exists moves on to the next number, and any
  // other failure throws. Past about a thousand taken numbers it gives up.
  for (int attempt = 0;; ++attempt) {
    ++next;
    worker = Perch{parent.id + "-w" + std::to_string(next), "", parent.id};
    worker.dir = parent.nested() + "/" + worker.id;
    if (auto problem = id_problem(worker.id)) {
      throw Error(k_exit_system, "the worker id '" + worker.id + "' " + *problem);
    }
    auto ec = os::make_new_dir(worker.dir, 0700);
    if (!ec) {
      break;
    }
    if (ec != std::errc::file_exists) {
      throw_system("create", worker.dir, ec);
    }
    if (attempt > 1000) {
      throw Error(k_exit_system, "cannot find a free worker number under '" + parent.dir + "'");
    }
  }
  // Once the directory is claimed, a failure in any later step removes it whole and rethrows, so
  // no half-made worker stays behind.
  try {
    make_perch_dirs(worker);
    PerchRecord record = holder_record(worker.id, holder, nullptr);
    record.state = std::string(k_state_working);
    record.session_id = session_id;
    record.parent = parent.id;
    write_record(store, worker, record);
    if (auto ec = os::touch(worker.ready())) {
      throw_system("write the ready marker", worker.ready(), ec);
    }
    // The counter is written only after the record and ready marker exist.
    if (auto ec = os::write_file_atomic(parent.working_counter(), std::to_string(next), store.durable())) {
      throw_system("write", parent.working_counter(), ec);
    }
    if (!session_id.empty()) {
      add_to_session_map(store, session_id, worker.id, SessionRole::member);
    }
  } catch (...) {
    (void)os::remove_tree(worker.dir); // nothing was filed in it yet
    throw;
  }
  // The journal line is written only when setup has fully succeeded.
  nlohmann::ordered_json fields;
  fields["parent"] = parent.id;
  fields["holder"] = holder;
  fields["session"] = session_id.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(session_id);
  journal(store).record("perch_setup", worker.id, fields);
  return worker;
}

// ---- Walking the store

bool PerchEntry::is_worker() const {
  const auto* rec = record.get();
  // A worker either by its place under a parent's nested directory or by what its record says.
  return perch.parent.has_value() || (rec != nullptr && rec->is_worker());
}

std::optional<std::vector<PerchEntry>> walk(const Store& store) {
  // nullopt means there is no store, as opposed to an empty list of perches.
  if (!store.exists()) {
    return std::nullopt;
  }
  store.check_root();
  auto perches = store.all();
  // The records are read through one handle on vellery/: a look then walks
  // "ID/info.json", not the whole path from /.
  const std::string prefix = store.vellery() + "/";
  // If the handle cannot be opened, or a record lies outside vellery/, that record is read by its
  // full path instead.
  auto handle = os::DirHandle::open(store.vellery());
  std::vector<PerchEntry> entries;
  entries.reserve(perches.size());
  for (auto& perch : perches) {
    auto relative = handle ? below(prefix, perch.record()) : std::nullopt;
    auto record = relative ? record_from(perch, handle->read_small_file(*relative)) : read_record(perch);
    entries.push_back(PerchEntry{std::move(perch), std::move(record)});
  }
  return entries;
}

std::optional<std::vector<PerchEntry>> session_entries(const Store& store, const std::optional<SessionMap>& map) {
  // Without a listed session map the whole store is walked.
  if (!map || !map->listed) {
    return walk(store);
  }
  if (!store.exists()) {
    return std::nullopt;
  }
  store.check_root();
  // The map's own vell_id is included even when the map does not list it.
  std::vector<std::string> ids = map->perches;
  if (std::find(ids.begin(), ids.end(), map->vell_id) == ids.end()) {
    ids.push_back(map->vell_id);
  }
  std::vector<PerchEntry> entries;
  std::vector<std::string> seen;
  // Perches are kept once by directory, as a listed perch may also be nested under another listed
  // perch.
  auto add = [&](Perch perch) {
    if (std::find(seen.begin(), seen.end(), perch.dir) != seen.end()) {
      return;
    }
    seen.push_back(perch.dir);
    auto record = read_record(perch);
    entries.push_back(PerchEntry{std::move(perch), std::move(record)});
  };
  for (const auto& id : ids) {
    auto perch = store.find(id);
    if (!perch) {
      continue; // listed once, gone since
    }
    add(*perch);
    // Each listed perch brings the workers nested under it along.
    for (auto& worker : store.nested_under(*perch)) {
      add(std::move(worker));
    }
  }
  return entries;
}

// ---- Liveness

namespace {

// Unknown life with the third flag set; recorded_holder leaves that flag unset for a record that
// is only missing or malformed.
Liveness failed_liveness(std::string why) {
  return Liveness{Life::unknown, false, true, std::move(why)};
}

} // namespace

// Opens vellery/ once so later looks under it use relative paths from this handle.
HolderCache::HolderCache(const Store& store) {
  auto handle = os::DirHandle::open(store.vellery());
  if (handle) { // else every look takes the whole path, as without a store
    m_below = std::move(*handle);
    m_below_prefix = store.vellery() + "/";
  }
}

std::optional<bool> HolderCache::find(std::uint64_t pid, std::optional<std::uint64_t> start) const {
  for (const auto& entry : m_entries) {
    // Matching needs both pid and start time, so a reused pid with another start time is a miss.
    if (entry.pid == pid && entry.start == start) {
      return entry.alive;
    }
  }
  return std::nullopt;
}

void HolderCache::keep(std::uint64_t pid, std::optional<std::uint64_t> start, bool alive) {
  // At most 16 answers are kept; when full, the oldest (front) is dropped before the new one is
  // appended.
  constexpr std::size_t k_kept = 16;
  if (m_entries.size() == k_kept) {
    m_entries.erase(m_entries.begin());
  }
  m_entries.push_back(Entry{pid, start, alive});
}

os::Result<os::FileInfo> HolderCache::file_info(const std::string& path) const {
  // Paths below vellery/ go through the handle; any other path, or a cache without a handle, is
  // looked up whole.
  auto relative = m_below ? below(m_below_prefix, path) : std::nullopt;
  return relative ? m_below->file_info(*relative) : os::file_info(path);
}

os::Result<std::vector<os::DirEntry>> HolderCache::list_entries(const std::string& path) const {
  auto relative = m_below ? below(m_below_prefix, path) : std::nullopt;
  return relative ? m_below->list_entries(*relative) : os::list_dir_entries(path);
}

os::Result<bool> HolderCache::listener_lock_held(const Perch& perch, bool& from_table) {
  from_table = false;
  // Reading /proc/locks costs little CPU but waits for the kernel to let
  // lock changes settle (milliseconds): worth it for a walk of many
  // perches, so the first ones are probed each. The table is read once,
  // checked on a perch's record as its sample (a regular file nobody
  // locks); a few perches are tried, then each lock is probed.
  constexpr int k_probes_before_table = 256;
  constexpr int k_sample_tries = 3;
  // The first 256 calls each probe their own lock directly.
  if (m_probes < k_probes_before_table) {
    ++m_probes;
    return os::lock_is_held(perch.listener_lock());
  }
  // The table is tried on at most three perches; a read that fails leaves m_locks empty, so the
  // next perch tries again.
  if (!m_locks && m_table_tries < k_sample_tries) {
    ++m_table_tries;
    m_locks = os::LockTable::read_checked_on(perch.record());
  }
  if (m_locks) {
    auto lock = file_info(perch.listener_lock());
    if (!lock) {
      return lock.error();
    }
    // A lock file that does not exist means the lock cannot be held.
    if (lock->kind == os::FileKind::missing) {
      return false; // no lock file: nobody holds it
    }
    // Inode numbers mean something only on one device, so only a regular lock file on the table's
    // device is answered from it; from_table tells holder_liveness that a "not held" may need a
    // direct probe.
    if (lock->kind == os::FileKind::regular && lock->device == m_locks->device()) {
      from_table = true;
      return m_locks->held(lock->inode);
    }
  }
  return os::lock_is_held(perch.listener_lock());
}

namespace {

// Who holds the perch by its record, once no listener is known to hold its lock.
Liveness recorded_holder(const RecordRead& record, HolderCache* cache) {
  switch (record.status) {
  case RecordStatus::unreadable: return failed_liveness(record.problem);
  case RecordStatus::missing:
  case RecordStatus::malformed: return Liveness{Life::unknown, false, false, record.problem};
  case RecordStatus::ok: break;
  }
  const PerchRecord& rec = record.record;
  std::string pid = std::to_string(rec.pid);
  // With a cache, an answer for the same pid and start time is reused; otherwise, or on a miss,
  // the process is asked and the answer kept.
  std::optional<bool> known = cache != nullptr ? cache->find(rec.pid, rec.pid_start) : std::nullopt;
  if (!known) {
    auto alive = os::process_alive(rec.pid, rec.pid_start);
    // An error asking about the process gives a failure to tell, not dead.
    if (!alive.ok()) {
      return failed_liveness("cannot tell whether holder pid " + pid + " runs: /proc/" + pid + ": " +
                             alive.error().message());
    }
    known = *alive;
    if (cache != nullptr) {
      cache->keep(rec.pid, rec.pid_start, *known);
    }
  }
  if (*known) {
    return Liveness{Life::alive, false, false, "holder pid " + pid + " runs"};
  }
  return Liveness{Life::dead, false, false, "holder pid " + pid + " is not running"};
}

Liveness lock_probe_failed(const Perch& perch, std::error_code ec) {
  return failed_liveness("cannot probe the listener lock '" + perch.listener_lock() + "': " + ec.message());
}

const Liveness k_listening{Life::alive, true, false, "a listener holds its lock"};

} // namespace

Liveness holder_liveness(const Perch& perch, const RecordRead& record, HolderCache* cache) {
  bool from_table = false;
  // Without a cache every perch's lock is probed directly.
  auto held = cache != nullptr ? cache->listener_lock_held(perch, from_table) : os::lock_is_held(perch.listener_lock());
  if (!held.ok()) {
    return lock_probe_failed(perch, held.error());
  }
  if (*held) {
    return k_listening;
  }
  Liveness holder = recorded_holder(record, cache);
  // A negative that came from the table and a holder that is not alive are checked once more by a
  // direct probe before the holder's judgment stands.
  if (from_table && holder.life != Life::alive) {
    // The table's "not held" is not certain (it leaves out locks whose owner
    // it cannot name): the lock itself is asked before a perch is called
    // dead or unknown.
    auto probed = os::lock_is_held(perch.listener_lock());
    if (!probed.ok()) {
      return lock_probe_failed(perch, probed.error());
    }
    if (*probed) {
      return k_listening;
    }
  }
  return holder;
}

Liveness activity(const Perch& perch, const RecordRead& record, HolderCache* cache) {
  // The ready marker is checked before anything else: if it is missing the perch is dead, whatever
  // its lock or record say.
  auto marker = cache != nullptr ? cache->file_info(perch.ready()) : os::file_info(perch.ready());
  if (marker.ok() && marker->kind == os::FileKind::missing) {
    return Liveness{Life::dead, false, false, "no ready marker", false};
  }
  Liveness holder = holder_liveness(perch, record, cache);
  // A marker that could not be inspected matters only when the holder is not dead: dead holder
  // gives dead, alive or unknown gives a failure to tell.
  if (!marker.ok() && holder.life != Life::dead) {
    return failed_liveness("cannot inspect '" + perch.ready() + "': " + marker.error().message());
  }
  return holder;
}

bool claim_listener_lock(os::FileLock& lock) {
  // Up to five tries, 20 ms apart (about 80 ms of waiting); a real error throws, while contention
  // on the fifth try returns false.
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    if (lock.try_acquire(ec)) {
      return true;
    }
    if (ec) {
      throw_system("lock", lock.path(), ec);
    }
    if (attempt == 4) {
      return false;
    }
    os::sleep_ms(20);
  }
}

// ---- Ending a listener

bool listener_running(const Perch& perch) {
  // A probe that fails throws instead of returning false, so a caller cannot take the failure for
  // "no listener".
  auto held = os::lock_is_held(perch.listener_lock());
  if (!held.ok()) {
    throw Error(k_exit_system, "cannot tell whether perch '" + perch.id + "' has a listener: cannot probe '" +
                                   perch.listener_lock() + "': " + held.error().message());
  }
  return *held;
}

namespace {

// Waits until the listener lock is free. A probe that fails is tried again
// until the time is up; only a lock still held, or a probe that never
// answered, counts against the listener.
bool wait_for_release(const Perch& perch, std::int64_t limit_ms) {
  auto deadline = os::monotonic_ms() + limit_ms;
  for (;;) {
    // Whether this is the last pass is decided before probing, so at least one probe happens at or
    // after the deadline; with a limit of 0 it probes once.
    bool last = os::monotonic_ms() >= deadline;
    try {
      if (!listener_running(perch)) {
        return true;
      }
      if (last) {
        return false;
      }
    } catch (const Error&) {
      if (last) {
        throw;
      }
    }
    os::sleep_ms(10);
  }
}

[[noreturn]] void refuse_unnamed(const Perch& perch, const std::string& why) {
  throw Error(k_exit_system,
              "perch '" + perch.id + "' is locked by a listener its record does not name (" + why + "); not signalled",
              {"find the process holding " + perch.listener_lock() + " and end it yourself"});
}

} // namespace

// Nothing is done when no lock is held. Before any signal the record must be readable, name a pid
// with a start time, that process must run, and the kernel must list it among the lock's holders;
// each failed condition refuses without signalling.
void end_listener(const Perch& perch, std::int64_t grace_ms) {
  if (!listener_running(perch)) {
    return;
  }
  auto record = read_record(perch);
  if (record.status == RecordStatus::unreadable) {
    throw Error(k_exit_system, "cannot end the listener of perch '" + perch.id + "': " + record.problem);
  }
  const PerchRecord* rec = record.get();
  if (rec == nullptr) {
    refuse_unnamed(perch, record.problem);
  }
  if (!rec->pid_start) {
    refuse_unnamed(perch, "the record has no start time for pid " + std::to_string(rec->pid));
  }
  std::string pid = std::to_string(rec->pid);
  auto alive = os::process_alive(rec->pid, rec->pid_start);
  if (!alive.ok()) {
    throw Error(k_exit_system, "cannot end the listener of perch '" + perch.id + "': cannot tell whether pid " + pid +
                                   " runs: " + alive.error().message());
  }
  if (!*alive) {
    refuse_unnamed(perch, "recorded pid " + pid + " is not running");
  }
  // The record alone proves nothing: the process it names must be the one
  // the kernel lists as holding the listener lock.
  auto holders = os::flock_holders(perch.listener_lock());
  if (!holders) {
    throw Error(k_exit_system, "cannot end the listener of perch '" + perch.id +
                                   "': cannot read the kernel's lock table: " + holders.error().message());
  }
  if (std::find(holders->begin(), holders->end(), rec->pid) == holders->end()) {
    refuse_unnamed(perch, "pid " + pid + " does not hold its lock");
  }
  // A process that is already gone when signalled is accepted; the wait below settles it.
  if (auto ec = os::send_signal(rec->pid, os::Signal::terminate); ec && ec != std::errc::no_such_process) {
    throw Error(k_exit_system,
                "cannot signal the listener of perch '" + perch.id + "' (pid " + pid + "): " + ec.message());
  }
  if (wait_for_release(perch, grace_ms)) {
    return;
  }
  // Before the kill signal the same pid and start time are asked again, so a process that ended
  // during the grace period is not signalled. Then up to 2000 ms more are waited.
  alive = os::process_alive(rec->pid, rec->pid_start);
  if (alive.ok() && *alive) {
    (void)os::send_signal(rec->pid, os::Signal::kill);
  }
  if (!wait_for_release(perch, 2000)) {
    throw Error(k_exit_system, "the listener of perch '" + perch.id + "' (pid " + pid + ") did not end");
  }
}

void clear_ready(const Perch& perch) {
  if (auto ec = os::remove_file(perch.ready())) {
    throw_system("remove the ready marker", perch.ready(), ec);
  }
}

// ---- A Self's Psyche

std::optional<Perch> running_psyche(const Store& store, std::string_view self) {
  // The psyche's id is SELF-psyche: "ada" gives "ada-psyche". An id that fails the id check gives
  // nullopt rather than an error; a found perch counts only while a listener holds its lock.
  std::string id = std::string(self) + "-psyche";
  if (id_problem(id)) {
    return std::nullopt;
  }
  auto psyche = store.find(id);
  if (!psyche || !listener_running(*psyche)) {
    return std::nullopt;
  }
  return psyche;
}

// ---- Workers

std::optional<Perch> worker_parent_perch(const Store& store, const PerchEntry& worker) {
  // The parent id comes from the worker's place in the tree, else from its record, else from
  // worker_parent on its id. An invalid id or the worker's own id gives no parent; a parent id not
  // in the store gives nullopt through find.
  std::optional<std::string> parent_id = worker.perch.parent;
  if (!parent_id) {
    if (const auto* rec = worker.record.get(); rec != nullptr && !rec->parent.empty()) {
      parent_id = rec->parent;
    } else {
      parent_id = worker_parent(worker.perch.id);
    }
  }
  if (!parent_id || id_problem(*parent_id) || *parent_id == worker.perch.id) {
    return std::nullopt;
  }
  return store.find(*parent_id);
}

namespace {

[[noreturn]] void stop_sweep(const Perch& worker, const std::string& what, const std::string& path,
                             std::error_code ec) {
  throw Error(k_exit_system, "cannot " + what + " '" + path + "': " + ec.message() + "; the sweep of worker '" +
                                 worker.id + "' stopped and kept what it had not moved yet");
}

// Takes the worker's listener lock for the sweep, so that no listener can
// start on a worker whose messages are being moved.
os::FileLock lock_for_sweep(const Perch& worker) {
  // The returned lock stays held for as long as the caller keeps it; if another process holds it
  // after the retries, the sweep is refused.
  os::FileLock lock(worker.listener_lock());
  if (!claim_listener_lock(lock)) {
    throw Error(k_exit_system, "worker perch '" + worker.id + "' has a listener again; not swept");
  }
  return lock;
}

// Moves the worker's inbox aside under ROOT/orphaned/, under a name of its own.
std::string keep_aside(const Store& store, const Perch& worker) {
  if (auto ec = os::make_dir(store.orphaned(), 0700)) {
    stop_sweep(worker, "create", store.orphaned(), ec);
  }
  // The name is ID-T with T the current unix time, then ID-T.2, ID-T.3 and so on while a name is
  // taken.
  std::string base = store.orphaned() + "/" + worker.id + "-" + std::to_string(os::unix_now());
  for (int n = 1;; ++n) {
    std::string aside = n == 1 ? base : base + "." + std::to_string(n);
    auto taken = os::exists(aside);
    if (!taken.ok()) {
      stop_sweep(worker, "inspect", aside, taken.error());
    }
    if (*taken) {
      continue;
    }
    // The inbox is renamed whole into the new name.
    if (auto ec = os::rename_path(worker.inbox(), aside)) {
      stop_sweep(worker, "keep the messages aside in", aside, ec);
    }
    return aside;
  }
}

// One "kept_aside" line for each message of a worker kept in `aside`; a
// listing that fails only leaves the journal short.
void journal_kept_aside(const Store& store, const Perch& worker, const std::string& aside) {
  auto names = os::list_dir(aside);
  if (!names) {
    return;
  }
  for (const auto& name : *names) {
    // Only names parse_message_name accepts get a line; a message whose size cannot be read is
    // logged with 0 bytes.
    if (auto message = parse_message_name(name)) {
      std::string path = aside;
      path.append("/").append(name);
      auto info = os::file_info(path);
      auto fields =
          message_fields(message->id, message->sender, worker.id,
                         message->deferred == Deferred::yes ? "deferred" : "normal", info.ok() ? info->size : 0);
      fields["path"] = path;
      journal(store).record("kept_aside", worker.id, fields);
    }
  }
}

// Removes what is left of a worker whose inbox is gone: its own workers'
// directory must be empty, and the record goes last, so that a removal
// that stops halfway still leaves a worker that a later sweep recognises.
void remove_worker_remains(const Perch& worker) {
  // rmdir fails on a nested directory that still has entries, which stops the removal; one that
  // does not exist is fine.
  if (auto ec = os::remove_dir(worker.nested()); ec && ec != std::errc::no_such_file_or_directory) {
    stop_sweep(worker, "remove", worker.nested(), ec);
  }
  auto names = os::list_dir(worker.dir);
  if (!names) {
    stop_sweep(worker, "list", worker.dir, names.error());
  }
  for (const auto& name : *names) {
    if (name == "info.json") {
      continue;
    }
    std::string path = worker.dir + "/" + name;
    if (auto ec = os::remove_tree(path)) {
      stop_sweep(worker, "remove", path, ec);
    }
  }
  // info.json goes only after everything else in the directory, then the directory itself.
  if (auto ec = os::remove_file(worker.record())) {
    stop_sweep(worker, "remove", worker.record(), ec);
  }
  if (auto ec = os::remove_dir(worker.dir)) {
    stop_sweep(worker, "remove", worker.dir, ec);
  }
}

} // namespace

SweepResult sweep_worker(const Store& store, const PerchEntry& entry, SweepMode mode) {
  const Perch& worker = entry.perch;
  // The listener is ended before the lock is claimed, as a running listener holds the very lock
  // the sweep needs.
  if (mode == SweepMode::end_listener) {
    end_listener(worker);
  }
  os::FileLock lock = lock_for_sweep(worker);

  // Workers of this worker would go with it: they are swept first, or stay.
  auto own_workers = os::list_dir(worker.nested());
  // A worker with workers of its own is refused; a nested directory that does not exist is fine.
  if (own_workers && !own_workers->empty()) {
    throw Error(k_exit_system, "worker perch '" + worker.id + "' has worker perches of its own in '" + worker.nested() +
                                   "'; not swept");
  }
  if (!own_workers && own_workers.error() != std::errc::no_such_file_or_directory) {
    stop_sweep(worker, "list", worker.nested(), own_workers.error());
  }

  SweepResult result;
  auto parent = worker_parent_perch(store, entry);
  auto inbox = os::is_directory(worker.inbox());
  if (!inbox.ok()) {
    stop_sweep(worker, "inspect", worker.inbox(), inbox.error());
  }
  // A worker without inbox/ is the remains of a sweep that stopped after
  // its messages had gone.
  if (*inbox) {
    if (parent) {
      // Each pending message is filed into the parent with its own id; a body that cannot be read
      // is skipped.
      for (const auto& message : pending_messages(worker)) {
        auto body = read_message_body(worker, message);
        if (!body) {
          continue; // handed out or moved meanwhile
        }
        // The same message, with the same id: "moved", not filed anew.
        auto filed = file_message(store, *parent, message.sender, *body, message.deferred, Filing{{}, message.id, {}});
        // A parent inbox that could not be synced stops the sweep before the worker's copy of the
        // message is removed.
        if (filed.unsynced) {
          stop_sweep(worker, "sync", parent->inbox(), filed.unsynced);
        }
        ++result.moved;
        // The worker's copy is removed only after the parent has it.
        remove_message(worker, message);
        auto fields = message_fields(filed.id, message.sender, parent->id,
                                     message.deferred == Deferred::yes ? "deferred" : "normal", body->size());
        fields["from_perch"] = worker.id;
        fields["seq"] = filed.seq;
        journal(store).record("moved", parent->id, fields);
      }
      // rmdir fails on anything left: a message that arrived meanwhile, a
      // file that is not a message. Either way the worker stays.
      if (auto ec = os::remove_dir(worker.inbox())) {
        stop_sweep(worker, "remove", worker.inbox(), ec);
      }
    } else {
      // Without a parent, an empty inbox is removed and a non-empty one is moved aside under
      // orphaned/ and logged there.
      auto names = os::list_dir(worker.inbox());
      if (!names) {
        stop_sweep(worker, "list", worker.inbox(), names.error());
      }
      if (names->empty()) {
        if (auto ec = os::remove_dir(worker.inbox())) {
          stop_sweep(worker, "remove", worker.inbox(), ec);
        }
      } else {
        result.kept_aside = keep_aside(store, worker);
        journal_kept_aside(store, worker, result.kept_aside);
      }
    }
  }
  // Reached with the inbox already gone, whether moved, set aside, removed, or missing from an
  // earlier sweep that stopped.
  remove_worker_remains(worker);
  nlohmann::ordered_json swept;
  // parent and kept_aside are null in the journal line when there is none.
  swept["parent"] = parent ? nlohmann::ordered_json(parent->id) : nlohmann::ordered_json(nullptr);
  swept["moved"] = result.moved;
  swept["kept_aside"] =
      result.kept_aside.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(result.kept_aside);
  journal(store).record("swept", worker.id, swept);
  return result;
}

bool empty_remains(const PerchEntry& worker) {
  // Worker-like by tree, record or id. A malformed record does not count; only a missing one with
  // an empty directory does.
  bool worker_like = worker.is_worker() || worker_parent(worker.perch.id);
  if (!worker_like || worker.record.status != RecordStatus::missing) {
    return false;
  }
  auto names = os::list_dir(worker.perch.dir);
  if (!names) {
    // A directory that cannot be listed throws instead of answering false.
    throw_system("list", worker.perch.dir, names.error());
  }
  return names->empty();
}

bool remove_empty_remains(const PerchEntry& worker) {
  if (!empty_remains(worker)) {
    return false;
  }
  auto ec = os::remove_dir(worker.perch.dir);
  // Something that appeared since the check makes the directory stay, reported as false; a
  // directory already gone counts as removed.
  if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists) {
    return false;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw_system("remove", worker.perch.dir, ec);
  }
  return true;
}

} // namespace vell
