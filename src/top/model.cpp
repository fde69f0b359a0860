/*
 * Builds the plain facts `vell top` shows, one Snapshot per refresh(). refresh() first brings the
 * journal history up to date through follow_journal, which can start a follower, reads the past
 * once through read_journal_past, and feeds each line to take_event. It then walks and classifies
 * this node's perches, glances at each inbox, and lends each SELF-psyche perch's state to SELF's
 * row. After that it adds dead letters, undeliverable messages and other nodes' perches, and sorts
 * the attention list. Across refreshes the model keeps the journal history, a per-inbox listing
 * cache and a cwd-to-project cache. detail() and body_head() read on demand from that history and
 * the store.
 */
#include "top/model.hpp"

#include "core/diagnosis.hpp"
#include "core/display.hpp"
#include "core/error.hpp"
#include "core/lifecycle.hpp"
#include "core/project.hpp"
#include "core/remote.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/process.hpp"
#include "psyche/dead_letters.hpp"
#include "psyche/pulses.hpp"
#include "psyche/status.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace vell::top {

namespace {

// The most journal lines read back when starting: the last hour of a busy
// journal can be far more, and the counts then say they are short.
constexpr std::size_t k_history_lines = 20000;
// In seconds: the windows for the `filed` counts. k_minute is also the slack allowed for slightly
// out-of-order lines when reading back.
constexpr std::int64_t k_minute = 60;
constexpr std::int64_t k_hour = 3600;
// Undeliverable messages described one by one; the rest are counted.
constexpr std::size_t k_undeliverable_shown = 20;
// An inbox listing is trusted again while the directory keeps the
// modification time it had, once that time is this far behind the listing:
// a change in the same tick of the file system's clock cannot be missed.
constexpr std::int64_t k_settled_ns = 1'000'000'000;
// A perch whose id is SELF followed by this suffix is taken as SELF's Psyche in refresh().
constexpr std::string_view k_psyche_suffix = "-psyche";

// Nanoseconds from a microsecond clock, so the last three digits are always zero; compared against
// inbox directory mtimes in nanoseconds.
std::int64_t wall_ns() {
  return os::unix_now_us() * 1000;
}

// Unix seconds of a UTC ISO time, or nullopt when os::parse_utc_iso gives none.
std::optional<std::int64_t> seconds_of(const std::string& t) {
  return os::parse_utc_iso(t);
}

// Seconds from `t` to `now`, e.g. 100 for a time 100 s back; negative for a time ahead of now,
// nullopt when `t` does not parse.
std::optional<std::int64_t> age_since(const std::string& t, std::int64_t now) {
  auto at = seconds_of(t);
  return at ? std::optional(now - *at) : std::nullopt;
}

// plural(1, "message", "messages") gives "1 message"; 0 and 3 take the plural form.
std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

// Only names accepted by parse_message_name are counted. "Oldest" is the name that sorts first as
// text, so it is the oldest only as far as message names sort by time.
InboxCount count_inbox(const Perch& perch) {
  InboxCount count;
  auto ec = os::for_each_name(perch.inbox(), [&](std::string_view name) {
    if (!parse_message_name(name)) {
      return;
    }
    ++count.messages;
    if (count.oldest.empty() || name < count.oldest) {
      count.oldest = std::string(name);
    }
  });
  // A missing inbox yields zero messages and an empty oldest; any other listing error throws.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw_system("list the inbox", perch.inbox(), ec);
  }
  return count;
}

// Journal state behind the pimpl: `follower` is empty until following starts, and `h` is what has
// been gathered from the lines.
struct Model::JournalState {
  // What the lines read so far say; made afresh when the past is read again.
  struct History {
    bool past_read = false;
    std::deque<std::int64_t> filed;                 // when each `filed` event of the last hour was, oldest first
    std::map<std::string, std::string> handed_out;  // perch -> its last hand-out
    std::map<std::string, std::string> input_taken; // SELF-psyche -> the last input its agent handled
    std::deque<JournalEvent> flow;                  // newest first
    std::string newest_past;                        // the time of the newest line read back
    std::size_t skipped = 0;                        // lines of the past that could not be parsed
    // Set false when the line budget runs out before the read-back reaches an hour ago.
    bool hour_complete = true;
  };
  // Engaged only after the journal directory was seen and the follower could be made.
  std::optional<JournalFollower> follower;
  History h;
};

// One inbox's last listing, together with the directory mtime it was made under. A zero listed_ns
// can never pass the settled check, so it forces the next glance to list again.
struct Model::InboxGlance {
  std::int64_t mtime_s = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t listed_ns = 0; // when it was listed (wall clock)
  std::size_t messages = 0;
  std::string oldest;
  std::int64_t oldest_mtime_s = 0;
};

// m_journal is allocated here so the other members can dereference it without a null check.
Model::Model(const Store& store, ModelOptions options)
    : m_store(store), m_options(options), m_journal(std::make_unique<JournalState>()) {}

Model::~Model() = default;

// -1 until a follower exists, so a caller waiting on it has nothing to wait for.
int Model::change_fd() const {
  return m_journal->follower ? m_journal->follower->change_fd() : -1;
}

// `newest` is true for followed lines, which arrive oldest first, and false for read-back lines,
// which arrive newest first. Each branch therefore files at the opposite end, so `filed` stays
// oldest first and `flow` stays newest first. The maps are updated by assignment going forward and
// by emplace going back, so either way they end up holding each perch's latest time.
void Model::take_event(const JournalEvent& e, bool newest) {
  JournalState& j = *m_journal;
  auto at = seconds_of(e.t);
  // Times are compared as text. A line no later than the newest read back, whose JSON matches one
  // already in flow, is dropped; only the kept flow is searched.
  if (newest) {
    // A line written while the past was read back may come once more.
    if (!j.h.newest_past.empty() && e.t <= j.h.newest_past &&
        std::any_of(j.h.flow.begin(), j.h.flow.end(), [&](const JournalEvent& seen) { return seen.json == e.json; })) {
      return;
    }
    if (e.event == "filed" && at) {
      j.h.filed.push_back(*at);
    }
    if (e.event == "handed_out" && !e.perch.empty()) {
      j.h.handed_out[e.perch] = e.t;
    }
    if (e.event == "input_handled" && !e.perch.empty()) {
      j.h.input_taken[e.perch] = e.t;
    }
    // Going forward, the newest is pushed in front and the oldest is dropped once flow exceeds
    // flow_kept.
    j.h.flow.push_front(e);
    if (j.h.flow.size() > m_options.flow_kept) {
      j.h.flow.pop_back();
    }
    return;
  }
  // Read back from the newest: the first seen of a perch is its last.
  if (e.event == "filed" && at) {
    j.h.filed.push_front(*at);
  }
  if (e.event == "handed_out" && !e.perch.empty()) {
    j.h.handed_out.emplace(e.perch, e.t);
  }
  if (e.event == "input_handled" && !e.perch.empty()) {
    j.h.input_taken.emplace(e.perch, e.t);
  }
  // Kept as the maximum, not the first line read, because racing writers can leave lines slightly
  // out of order.
  if (j.h.newest_past.empty() || e.t > j.h.newest_past) {
    j.h.newest_past = e.t;
  }
  // Going back, flow only fills up to flow_kept; older events still feed `filed` and the maps.
  if (j.h.flow.size() < m_options.flow_kept) {
    j.h.flow.push_back(e);
  }
}

// Reads the journal backwards until the last hour is covered and flow is full, or until
// k_history_lines lines have been taken. Skipped lines are counted and past_read is set only when
// the read finishes without Error; an Error leaves past_read false, so the next follow_journal
// reads again.
void Model::read_journal_past(Snapshot& snapshot) {
  JournalState& j = *m_journal;
  const std::int64_t hour_ago = os::unix_now() - k_hour;
  std::size_t lines = 0;
  try {
    auto reading = read_journal_backwards(m_store, [&](const JournalEvent& e) {
      auto at = seconds_of(e.t);
      // Writers that race may append a line a little older than the one
      // before it: an event of the hour can follow one just past it.
      if (at && *at < hour_ago - k_minute && j.h.flow.size() >= m_options.flow_kept) {
        return false;
      }
      take_event(e, false);
      if (++lines >= k_history_lines) {
        // On hitting the budget, the hour counts as complete only if the last line taken was
        // already older than an hour, or had no readable time.
        j.h.hour_complete = !at || *at < hour_ago;
        return false;
      }
      return true;
    });
    j.h.skipped = reading.skipped;
    j.h.past_read = true;
  } catch (const Error& e) {
    snapshot.errors.emplace_back(e.what());
  }
}

void Model::follow_journal(Snapshot& snapshot) {
  JournalState& j = *m_journal;
  // While following, the follower is tried on each refresh until the journal directory appears.
  if (m_options.follow && !j.follower) {
    // Followed only once it exists: top never makes the journal's directory.
    std::string dir = journal_dir(m_store);
    auto there = os::is_directory(dir);
    if (!there.ok()) {
      snapshot.errors.push_back("cannot look at the journal '" + dir + "': " + there.error().message());
    } else if (*there) {
      try {
        j.follower.emplace(m_store);
        // Started at the journal's end, then the past is read (again): no
        // line falls between the two.
        j.h = JournalState::History{};
      } catch (const Error& e) {
        j.follower.reset();
        snapshot.errors.emplace_back(e.what());
      }
    }
  }
  if (!j.h.past_read) {
    read_journal_past(snapshot);
  }
  if (j.follower) {
    try {
      // Each event gathered since the last call is taken as newest, in the order given.
      for (const auto& e : j.follower->next(0, nullptr)) {
        take_event(e, true);
      }
    } catch (const Error& e) {
      snapshot.errors.emplace_back(e.what());
    }
  }
  const std::int64_t now = os::unix_now();
  // `filed` is oldest first, so anything older than an hour is popped off the front.
  while (!j.h.filed.empty() && j.h.filed.front() < now - k_hour) {
    j.h.filed.pop_front();
  }
  snapshot.filed_hour = static_cast<std::size_t>(
      std::count_if(j.h.filed.begin(), j.h.filed.end(), [&](std::int64_t at) { return at >= now - k_hour; }));
  // Example: now 10000 with filed at 9930 and 9950: only 9950 is at or after 9940, so filed_minute
  // is 1.
  snapshot.filed_minute = static_cast<std::size_t>(
      std::count_if(j.h.filed.begin(), j.h.filed.end(), [&](std::int64_t at) { return at >= now - k_minute; }));
  snapshot.hour_complete = j.h.hour_complete;
  // Lines skipped while reading back plus those the follower skipped.
  snapshot.journal_skipped = j.h.skipped + (j.follower ? j.follower->skipped() : 0);
  snapshot.flow.assign(j.h.flow.begin(), j.h.flow.end());
}

// Returns an inbox's message count, oldest name and that message's mtime. While following, a
// listing is cached per inbox path and reused while the directory's mtime is unchanged and the
// listing was made more than k_settled_ns after that mtime. Without follow, each call lists afresh
// and caches nothing.
Model::InboxGlance Model::glance(const Perch& perch) {
  InboxGlance fresh;
  std::unique_ptr<InboxGlance>* slot = nullptr;
  if (m_options.follow) {
    // Refreshed again and again: an inbox whose directory has not changed
    // since it was listed is not listed again.
    auto info = os::file_info(perch.inbox());
    // A failed stat throws. A missing inbox drops its cache entry and returns an empty glance with
    // no age.
    if (!info) {
      throw_system("look at the inbox", perch.inbox(), info.error());
    }
    if (info->kind == os::FileKind::missing) {
      m_inboxes.erase(perch.inbox());
      return fresh;
    }
    // operator[] creates an empty slot for an inbox seen for the first time.
    slot = &m_inboxes[perch.inbox()];
    const InboxGlance* known = slot->get();
    if (known != nullptr && known->mtime_s == info->mtime_s && known->mtime_ns == info->mtime_ns &&
        known->listed_ns - (info->mtime_s * 1'000'000'000 + info->mtime_ns) > k_settled_ns) {
      return *known;
    }
    fresh.mtime_s = info->mtime_s;
    fresh.mtime_ns = info->mtime_ns;
  }
  fresh.listed_ns = wall_ns();
  InboxCount count = count_inbox(perch);
  fresh.messages = count.messages;
  fresh.oldest = std::move(count.oldest);
  if (!fresh.oldest.empty()) {
    std::string path = perch.inbox() + "/" + fresh.oldest;
    auto info = os::file_info(path);
    if (!info) {
      throw_system("look at", path, info.error());
    }
    // Handed out meanwhile: its age is left unsaid until the next look.
    fresh.oldest_mtime_s = info->kind == os::FileKind::missing ? 0 : info->mtime_s;
    if (info->kind == os::FileKind::missing) {
      // Makes this cached entry fail the settled check, so the next glance lists the inbox again.
      fresh.listed_ns = 0;
    }
  }
  if (slot != nullptr) {
    *slot = std::make_unique<InboxGlance>(fresh);
  }
  return fresh;
}

namespace {

// What the other parts of a refresh need of the perches.
struct PerchFacts {
  std::map<std::string, std::size_t> row_of; // id -> its row
};

// "no" when the holder is not listening. Otherwise "fifo" if the wake path exists, "inotify" if it
// does not, and "?" when existence cannot be checked.
std::string listening_of(const Perch& perch, const Liveness& holder) {
  if (!holder.listening) {
    return "no";
  }
  auto fifo = os::exists(perch.wake());
  if (!fifo.ok()) {
    return "?";
  }
  return *fifo ? "fifo" : "inotify";
}

// Empty when cwd lies in no project directory. A recorded name is preferred; otherwise the
// directory's last component, e.g. "/src/app" gives "app", passed through safe_project_name.
std::string project_name_of(const Store& store, const std::string& cwd) {
  auto dir = project_directory(cwd);
  if (!dir) {
    return "";
  }
  if (auto known = known_project_name(store, *dir)) {
    return *known;
  }
  auto slash = dir->rfind('/');
  return safe_project_name(slash == std::string::npos ? *dir : dir->substr(slash + 1));
}

// Turns each kind of finding into an attention entry. Stale listeners are aged by their ready
// file's mtime, orphan and stranded workers by the parseable `started` of their record, and the
// rest carry no age. Failures without an id get an empty perch.
void add_findings(const Findings& f, std::int64_t now, Snapshot& s) {
  auto started_age = [&](const PerchEntry& entry) -> std::optional<std::int64_t> {
    const auto* rec = entry.record.get();
    return rec != nullptr ? age_since(rec->started, now) : std::nullopt;
  };
  for (const auto& stale : f.stale) {
    auto ready = os::file_info(stale.entry.perch.ready());
    std::optional<std::int64_t> age;
    if (ready && ready->kind != os::FileKind::missing) {
      age = now - ready->mtime_s;
    }
    s.attention.push_back(
        {"stale listener: " + stale.entry.perch.id + " (" + stale.why + "); 'vell doctor --fix' clears it", age,
         stale.entry.perch.id});
  }
  for (const auto& orphan : f.orphans) {
    s.attention.push_back({"orphan worker: " + orphan.entry.perch.id + " (" + orphan.why +
                               "); 'vell doctor --fix' sweeps it to its parent",
                           started_age(orphan.entry), orphan.entry.perch.id});
  }
  for (const auto& stranded : f.stranded) {
    s.attention.push_back({"stranded worker: " + stranded.entry.perch.id + " (" + stranded.why + ")",
                           started_age(stranded.entry), stranded.entry.perch.id});
  }
  for (const auto& broken : f.broken) {
    s.attention.push_back(
        {"broken record: " + broken.entry.perch.id + ": " + broken.why, std::nullopt, broken.entry.perch.id});
  }
  for (const auto& remains : f.remains) {
    s.attention.push_back({"leftover worker directory: " + remains.entry.perch.dir + " (" + remains.why + ")",
                           std::nullopt, remains.entry.perch.id});
  }
  for (const auto& failure : f.failures) {
    s.attention.push_back({"cannot check: " + failure.error, std::nullopt, failure.id.value_or("")});
  }
}

} // namespace

namespace {

struct Letters {
  std::size_t count = 0;
  std::int64_t newest_s = 0;
};

// The dead letters in `dir`, counted by name; the newest by its time.
Letters count_letters(const std::string& dir) {
  Letters letters;
  std::vector<std::string> names;
  auto ec = os::for_each_name(dir, [&](std::string_view name) {
    if (psyche::inbox_name_of(std::string(name))) {
      names.emplace_back(name);
    }
  });
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw_system("list the dead letters in", dir, ec);
  }
  letters.count = names.size();
  for (const auto& name : names) {
    std::string path = dir;
    path.append("/").append(name);
    auto info = os::file_info(path);
    if (!info) {
      throw_system("look at", path, info.error());
    }
    letters.newest_s = std::max(letters.newest_s, info->mtime_s);
  }
  return letters;
}

} // namespace

// A failure to read the node name leaves "?" and goes on. A failure to tell whether the root
// exists, or a missing root, returns early with only the header fields set.
Snapshot Model::refresh() {
  Snapshot s;
  const std::int64_t now = os::unix_now();
  s.taken_s = now;
  s.root = m_store.root();
  try {
    s.node = node_name(m_store, false);
  } catch (const Error& e) {
    s.node = "?";
    s.errors.emplace_back(e.what());
  }
  try {
    s.root_exists = m_store.exists();
  } catch (const Error& e) {
    s.errors.emplace_back(e.what());
    return s;
  }
  if (!s.root_exists) {
    return s;
  }
  // The journal is taken in before the perch rows are built, so their last hand-out comes from
  // this refresh.
  follow_journal(s);

  std::optional<std::vector<PerchEntry>> entries;
  try {
    entries = walk(m_store);
  } catch (const Error& e) {
    s.errors.emplace_back(e.what());
  }
  // Every walked entry adds exactly one row, in walk order, so a row's index is also its entry's
  // index. The Psyche loop relies on that. If the walk fails, this stays empty and the Psyche loop
  // does nothing.
  std::map<std::string, std::size_t> row_of;
  if (entries) {
    HolderCache holders(m_store);
    Findings findings;
    // A parent must come before its workers in the walk. Example: parent at depth 0, its worker at
    // 1, that worker's worker at 2. A parent not yet seen gives depth 1.
    std::map<std::string, std::size_t> depth_of;
    for (const auto& entry : *entries) {
      const Perch& perch = entry.perch;
      PerchRow row;
      row.id = perch.id;
      if (perch.parent) {
        auto parent = depth_of.find(*perch.parent);
        row.depth = parent != depth_of.end() ? parent->second + 1 : 1;
      }
      depth_of[perch.id] = row.depth;
      const PerchRecord* rec = entry.record.get();
      if (rec != nullptr) {
        row.session = rec->session_id;
        if (!rec->cwd.empty()) {
          // Cached per cwd for the model's lifetime; a lookup that throws is cached as "?" too.
          auto known = m_projects.find(rec->cwd);
          if (known == m_projects.end()) {
            std::string name;
            try {
              name = project_name_of(m_store, rec->cwd);
            } catch (const Error&) {
              name = "?";
            }
            known = m_projects.emplace(rec->cwd, name).first;
          }
          row.project = known->second;
        }
      }
      try {
        // An empty holder means the worker directory holds nothing to classify.
        auto holder = classify_perch(m_store, entry, holders, findings, Leftovers::skip);
        if (!holder) {
          row.state = "broken";
          row.listening = "no";
          row.problem = "an empty worker directory";
        } else {
          row.listening = listening_of(perch, *holder);
          auto ready = os::exists(perch.ready());
          if (!ready.ok()) {
            // Thrown into the catch below, which marks the row "?".
            throw Error(k_exit_system, "cannot inspect '" + perch.ready() + "': " + ready.error().message());
          }
          // Active needs both a ready file and a live holder. Otherwise a row with a record is
          // offline, and one without a record is broken with the record's problem.
          if (*ready && holder->life == Life::alive) {
            row.state = "active";
          } else {
            row.state = rec != nullptr ? "offline" : "broken";
            row.problem = rec != nullptr ? "" : entry.record.problem;
          }
        }
      } catch (const Error& e) {
        row.state = "?";
        row.problem = e.what();
        // Recorded as a failure, so add_findings also lists it as "cannot check".
        findings.failures.push_back({"check", perch.id, e.what()});
      }
      if (row.state == "active") {
        ++s.active;
      } else if (row.state == "offline") {
        ++s.offline;
      } else if (row.state == "broken") {
        ++s.broken;
      } else {
        ++s.unknown;
      }
      try {
        InboxGlance inbox = glance(perch);
        row.pending = inbox.messages;
        s.pending += inbox.messages;
        if (inbox.oldest_mtime_s > 0) {
          row.oldest_s = std::max<std::int64_t>(0, now - inbox.oldest_mtime_s);
        }
      } catch (const Error& e) {
        // The row's pending stays nullopt and adds nothing to s.pending.
        s.attention.push_back({std::string("cannot count: ") + e.what(), std::nullopt, perch.id});
      }
      if (auto handed = m_journal->h.handed_out.find(perch.id); handed != m_journal->h.handed_out.end()) {
        row.handed_out = handed->second;
      }
      // Example: with stale_s 600, three messages whose oldest waited 900 s and no listener raise
      // attention aged 900.
      if (row.pending && *row.pending > 0 && row.oldest_s && *row.oldest_s > m_options.stale_s &&
          row.listening == "no") {
        s.attention.push_back({perch.id + ": " + plural(*row.pending, "message", "messages") + " waiting, the oldest " +
                                   age_text(*row.oldest_s) + ", and no listener",
                               row.oldest_s, perch.id});
      }
      row_of[perch.id] = s.perches.size();
      s.perches.push_back(std::move(row));
    }
    add_findings(findings, now, s);
  }

  // The Psyches: each SELF-psyche perch lends its state to SELF's row.
  for (const auto& [id, at] : row_of) {
    if (id.size() <= k_psyche_suffix.size() || !id.ends_with(k_psyche_suffix)) {
      continue;
    }
    std::string self = id.substr(0, id.size() - k_psyche_suffix.size());
    auto self_row = row_of.find(self);
    if (self_row == row_of.end()) {
      continue;
    }
    // `at` indexes both s.perches and *entries, by the one-row-per-entry rule above.
    const PerchRow& psyche_row = s.perches[at];
    PsycheFacts facts;
    facts.waiting = psyche_row.pending;
    std::string psyche_dir = (*entries)[at].perch.dir;
    std::optional<psyche::RunStatus> status;
    std::string status_file = psyche::status_path(psyche_dir);
    // A missing status file is silent; any other read error becomes attention on the Psyche's row.
    if (auto text = os::read_file(status_file)) {
      status = psyche::parse_status(*text);
    } else if (text.error() != std::errc::no_such_file_or_directory) {
      s.attention.push_back(
          {"cannot read '" + status_file + "': " + text.error().message(), std::nullopt, psyche_row.id});
    }
    // Liveness is checked only when the Psyche's perch shows a listener; pid_start is passed only
    // when nonzero.
    if (status && psyche_row.listening != "no" && psyche_row.listening != "?") {
      auto alive = os::process_alive(status->pid, status->pid_start ? std::optional(status->pid_start) : std::nullopt);
      facts.running = alive.ok() && *alive;
    }
    // `running` is true only if `status` was set, so dereferencing status here is reached only
    // with a value.
    facts.unwell = facts.running && status->unwell.has_value();
    if (auto taken = m_journal->h.input_taken.find(id); taken != m_journal->h.input_taken.end()) {
      facts.last_input = taken->second;
    }
    try {
      auto pulses = psyche::PulseBook::peek(m_store.agent_dir(self) + "/pulses.json");
      if (pulses) {
        facts.pulses = pulses->size();
      }
    } catch (const Error&) {
      // Left unsaid: nullopt shows it could not be read.
    }
    std::string who = self + "'s Psyche";
    if (facts.unwell) {
      s.attention.push_back({who + ": its agent is unwell (since " + status->unwell->since + ", next try " +
                                 status->unwell->next_try + ")",
                             age_since(status->unwell->since, now), self});
    } else if (status && status->last_failure) {
      auto failed = seconds_of(status->last_failure->at);
      bool after_last_input = !facts.last_input || status->last_failure->at > *facts.last_input;
      if (failed && now - *failed < k_hour && after_last_input) {
        s.attention.push_back(
            {who + ": its agent failed on " + status->last_failure->input + ": " + status->last_failure->why,
             now - *failed, self});
      }
    }
    // Unlike the perch rule above, this needs a listener to be present.
    if (facts.waiting && *facts.waiting > 0 && psyche_row.oldest_s && *psyche_row.oldest_s > m_options.stale_s &&
        psyche_row.listening != "no") {
      s.attention.push_back({who + ": " + plural(*facts.waiting, "input", "inputs") + " waiting, the oldest " +
                                 age_text(*psyche_row.oldest_s),
                             psyche_row.oldest_s, self});
    }
    s.perches[self_row->second].psyche = facts;
  }

  // Dead letters, of any Self that has them.
  std::string agents = m_store.root() + "/agents";
  std::vector<std::string> selves;
  if (auto ec = os::for_each_name(agents, [&](std::string_view name) { selves.emplace_back(name); });
      ec && ec != std::errc::no_such_file_or_directory) {
    s.errors.push_back("cannot list '" + agents + "': " + ec.message());
  }
  std::sort(selves.begin(), selves.end());
  for (const auto& self : selves) {
    try {
      Letters letters = count_letters(m_store.agent_dir(self) + "/dead-letter");
      if (auto row = row_of.find(self); row != row_of.end() && s.perches[row->second].psyche) {
        s.perches[row->second].psyche->dead_letters = letters.count;
      }
      if (letters.count > 0) {
        std::string text = self;
        text.append("'s Psyche: ")
            .append(plural(letters.count, "dead letter", "dead letters"))
            .append(" ('vell live dead-letter ")
            .append(self)
            .append(" list')");
        // Aged by the newest letter's mtime.
        s.attention.push_back({std::move(text), now - letters.newest_s, self});
      }
    } catch (const Error& e) {
      s.attention.push_back({e.what(), std::nullopt, self});
    }
  }

  // Messages this node could not deliver, kept for a person to look at.
  std::string kept = m_store.root() + "/undeliverable";
  std::vector<std::string> undeliverable;
  if (auto ec = os::for_each_name(kept,
                                  [&](std::string_view name) {
                                    // A message's own file has no ".json" suffix and no leading
                                    // dot; its NAME.json sidecar, if any, supplies the recipient
                                    // and reason.
                                    if (!name.ends_with(".json") && !name.starts_with(".")) {
                                      undeliverable.emplace_back(name);
                                    }
                                  });
      ec && ec != std::errc::no_such_file_or_directory) {
    s.errors.push_back("cannot list '" + kept + "': " + ec.message());
  }
  std::sort(undeliverable.begin(), undeliverable.end());
  // Only the first k_undeliverable_shown names in sorted order are described. Example: 25 give 20
  // lines and then "5 more".
  for (std::size_t i = 0; i < undeliverable.size() && i < k_undeliverable_shown; ++i) {
    std::string path = kept;
    path.append("/").append(undeliverable[i]);
    std::string about;
    if (auto text = os::read_file_head(path + ".json", std::size_t{64} * 1024)) {
      // Parsed without exceptions. A sidecar that is invalid, or cut at 64 KiB, gives a
      // non-object, and the line then carries no "for" part.
      auto json = nlohmann::json::parse(*text, nullptr, false);
      if (json.is_object()) {
        about = " for " + json.value("to", std::string("?")) + ": " + json.value("reason", std::string("?"));
      }
    }
    auto info = os::file_info(path);
    std::optional<std::int64_t> age;
    if (info && info->kind != os::FileKind::missing) {
      age = now - info->mtime_s;
    }
    std::string text = "undeliverable message ";
    text.append(undeliverable[i]).append(about).append(" (kept in ").append(kept).append(")");
    s.attention.push_back({std::move(text), age, ""});
  }
  if (undeliverable.size() > k_undeliverable_shown) {
    s.attention.push_back(
        {std::to_string(undeliverable.size() - k_undeliverable_shown) + " more undeliverable messages in " + kept,
         std::nullopt, ""});
  }

  // The other nodes' perches, as their bridges last reported them.
  try {
    RemoteView view = read_remote_view(m_store);
    for (const auto& node : view.nodes) {
      // Every perch of an offline node is shown offline, whatever it reported; removed perches are
      // left out.
      bool node_offline = node.offline(now, view.quiet_after);
      if (node_offline) {
        s.attention.push_back(
            {"node " + node.name + " is offline (its bridge was last heard from " + age_text(now - node.seen) + " ago)",
             now - node.seen, ""});
      }
      for (const auto& perch : node.perches) {
        if (perch.removed) {
          continue;
        }
        PerchRow row;
        row.id = perch.id + "@" + node.name;
        row.node = node.name;
        row.state = perch.active && !node_offline ? "active" : "offline";
        if (perch.pending) {
          row.pending = static_cast<std::size_t>(*perch.pending);
        }
        s.remote.push_back(std::move(row));
      }
    }
  } catch (const Error& e) {
    s.errors.emplace_back(e.what());
  }

  // What could not be checked first, then the longest waiting.
  std::stable_sort(s.attention.begin(), s.attention.end(), [](const Attention& a, const Attention& b) {
    if (a.age_s.has_value() != b.age_s.has_value()) {
      return !a.age_s.has_value();
    }
    return a.age_s.value_or(0) > b.age_s.value_or(0);
  });
  return s;
}

// Pending messages whose file has vanished since listing are skipped. An error reading the store
// is kept in `error`, but events are still gathered.
PerchDetail Model::detail(const std::string& id, std::size_t events, const PerchDetail* previous) const {
  PerchDetail detail;
  detail.id = id;
  try {
    auto perch = m_store.find(id);
    if (!perch) {
      detail.error = "there is no perch '" + id + "' any more";
    } else {
      const std::int64_t now = os::unix_now();
      for (auto& message : pending_messages(*perch)) {
        std::string path = perch->inbox() + "/" + message.file;
        auto info = os::file_info(path);
        if (!info) {
          throw_system("look at", path, info.error());
        }
        if (info->kind == os::FileKind::missing) {
          continue; // handed out meanwhile
        }
        std::string line = inbox_line(message, info->mtime_s, info->size, now);
        // inbox_line ends its text with a newline; it is dropped here.
        line.pop_back();
        detail.lines.push_back(std::move(line));
        detail.messages.push_back(std::move(message));
      }
    }
  } catch (const Error& e) {
    detail.error = e.what();
  }
  // An event concerns the perch if it names it as its perch, or as "from" or "to".
  auto concerns = [&](const JournalEvent& e) { return e.perch == id || e.text("from") == id || e.text("to") == id; };
  // Events in flow newer than the previous newest are all added uncapped, newest first. The
  // previous events are then appended only until the total reaches `events`.
  if (previous != nullptr && previous->id == id) {
    // Open already: what came since, then what it had.
    const std::string newest = previous->events.empty() ? std::string() : previous->events.front().t;
    for (const auto& e : m_journal->h.flow) {
      // flow is newest first, so the first event not newer than the previous newest ends the scan.
      if (!newest.empty() && e.t <= newest) {
        break;
      }
      if (concerns(e)) {
        detail.events.push_back(e);
      }
    }
    for (const auto& e : previous->events) {
      if (detail.events.size() >= events) {
        break;
      }
      detail.events.push_back(e);
    }
    return detail;
  }
  // Opened now: read back as far as it takes, within bounds.
  std::size_t lines = 0;
  try {
    read_journal_backwards(m_store, [&](const JournalEvent& e) {
      if (concerns(e)) {
        detail.events.push_back(e);
      }
      // Stops once `events` matching events are found or k_history_lines lines are read. The line
      // count only advances while more events are wanted.
      return detail.events.size() < events && ++lines < k_history_lines;
    });
  } catch (const Error& e) {
    // A journal error is kept only when no store error came first.
    if (detail.error.empty()) {
      detail.error = e.what();
    }
  }
  return detail;
}

// Reads at most `bytes` of the message file and keeps everything before the newline ending line
// `lines`. Failures go into `error` and return an empty string.
std::string Model::body_head(const std::string& id, const Message& message, std::size_t lines, std::size_t bytes,
                             std::string& error) const {
  error.clear();
  try {
    auto perch = m_store.find(id);
    if (!perch) {
      error = "there is no perch '" + id + "' any more";
      return {};
    }
    std::string path = perch->inbox() + "/" + message.file;
    auto head = os::read_file_head(path, bytes);
    if (!head) {
      error = head.error() == std::errc::no_such_file_or_directory
                  ? "handed out meanwhile"
                  : "cannot read '" + path + "': " + head.error().message();
      return {};
    }
    // Cut after the last line asked for (without its newline).
    std::size_t end = 0;
    for (std::size_t n = 0; n < lines; ++n) {
      auto nl = head->find('\n', end);
      if (nl == std::string::npos) {
        end = std::string::npos;
        break;
      }
      end = nl + 1;
    }
    if (end != std::string::npos && end > 0) {
      head->resize(end - 1);
    }
    return std::move(*head);
  } catch (const Error& e) {
    error = e.what();
    return {};
  }
}

} // namespace vell::top
