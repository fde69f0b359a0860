// log / status / inbox / history / archive: looking at the mailbox without
// touching it. Each reads the journal (core/journal), an inbox or the
// archive (core/archive), and changes nothing that a listener or a sender
// needs: no lock is taken, nothing is renamed or removed.
#include "commands/common.hpp"
#include "commands/documents.hpp"
#include "core/archive.hpp"
#include "core/display.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/inbox.hpp"
#include "core/journal.hpp"
#include "core/lifecycle.hpp"
#include "core/numbers.hpp"
#include "core/remote.hpp"
#include "core/utf8.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/io.hpp"
#include "os/wake.hpp"

#include <algorithm>
#include <charconv>
#include <regex>
#include <set>

namespace vell {
namespace {

using Json = nlohmann::ordered_json;

// Options of log. Each optional filter stays empty unless given, and since is still the raw WHEN
// text until run_log converts it.
struct LogArgs {
  bool follow = false;
  bool json = false; // JSON Lines, not one document
  std::optional<std::string> since;
  std::optional<std::string> perch;
  std::optional<std::string> message;
  std::optional<std::string> event;
};

struct StatusArgs {
  std::string id;
  std::optional<std::string> wait;
  // Seconds that --wait may last; empty means no limit.
  std::optional<std::int64_t> timeout;
};

struct InboxArgs {
  std::string id;
  // Number of body bytes to show per message, kept within 1 byte to 1 MiB by the option's range
  // check.
  std::optional<std::size_t> peek;
};

struct HistoryArgs {
  std::optional<std::string> id;
  std::optional<std::string> grep;
  std::optional<std::string> since;
};

struct ArchiveArgs {
  // CLI11 collects every positional word here; run_archive accepts no word or exactly one, "on" or
  // "off".
  std::vector<std::string> operands; // [on|off]
  // When empty, turning the archive on keeps 7 days; given together with "off", it is a usage
  // error.
  std::optional<std::uint32_t> days;
};

// A failed write becomes a system error, so the command stops instead of carrying on with output
// that went nowhere.
void write_out(const std::string& text) {
  if (auto ec = os::write_stdout(text)) {
    throw Error(k_exit_system, "cannot write to standard output: " + ec.message());
  }
}

// The journal time a WHEN names: a duration back from now (10m, 2h), or a
// UTC time (2026-12-13T09:00:00Z).
std::string since_time(const std::string& command, const std::string& when) {
  // A duration is subtracted from the current time truncated to whole seconds. Example: at 1000.7
  // s after the epoch, "10m" gives (1000 − 600) × 1'000'000 µs, formatted as a journal time.
  if (auto seconds = duration_seconds(when)) {
    return os::utc_iso_us((os::unix_now_us() / 1'000'000 - *seconds) * 1'000'000);
  }
  // Otherwise the text is read as a UTC time and formatted again, so both forms give the same
  // layout that is compared as text with event times.
  if (auto at = os::parse_utc_iso(when)) {
    return os::utc_iso_us(*at * 1'000'000);
  }
  throw Error(k_exit_usage, "'" + printable(when) + "' is neither a duration nor a UTC time",
              {"give a duration (90s, 10m, 2h, 1d) or a UTC time (2026-12-13T09:00:00Z)"})
      .in_command(command);
}

// Filters combine with AND; an absent one lets every event through.
struct LogFilter {
  std::string since; // a journal time; empty: all
  std::optional<std::string> perch;
  std::optional<std::string> message;
  std::optional<std::string> event;

  bool matches(const JournalEvent& e) const {
    // Event times and since are compared as text; an empty since skips the check.
    if (!since.empty() && e.t < since) {
      return false;
    }
    // A perch matches when it is the event's own perch or its from or to field, so both sender and
    // receiver see a message's events.
    if (perch && e.perch != *perch && e.text("from") != *perch && e.text("to") != *perch) {
      return false;
    }
    // A message matches by its own id or by an "of" field that points related events at it.
    if (message && e.id != *message && e.text("of") != *message) {
      return false;
    }
    return !event || e.event == *event;
  }
};

// How far back past `since` a backward reading goes on: writers that race
// may append a line a little older than the one before it.
constexpr std::int64_t k_order_slack_us = 5'000'000;

int run_log(Context& ctx, const LogArgs& args) {
  Store& store = ctx.store();
  // since is converted here once to a journal time, or left empty when not given.
  LogFilter filter{args.since ? since_time("log", *args.since) : std::string(), args.perch, args.message, args.event};
  // Each batch is filtered and joined into one string, so a batch costs one write. JSON output
  // dumps the stored object and replaces invalid UTF-8 instead of throwing.
  auto print = [&](const std::vector<JournalEvent>& batch) {
    std::string text;
    for (const auto& e : batch) {
      if (filter.matches(e)) {
        text +=
            args.json ? e.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n" : event_line(e);
      }
    }
    write_out(text);
  };
  auto report_skipped = [](std::size_t skipped) {
    if (skipped > 0) {
      say("vell log: " + std::to_string(skipped) + " journal line(s) could not be read and were skipped");
    }
  };
  // The filter's time is parsed back to microseconds. Without --since it is 0, and a failed parse
  // also gives 0.
  std::int64_t since_us = filter.since.empty() ? 0 : os::parse_utc_iso(filter.since).value_or(0) * 1'000'000;
  if (args.follow) {
    // The follower starts at the current file's first line and the older
    // files are read after it started: a line written meanwhile is shown
    // once, never lost between the history and the following.
    os::Wakeup wakeup;
    // Only following calls ensure_root. The one-shot reading below checks store.exists() instead
    // and reads nothing when there is no root.
    store.ensure_root();
    JournalFollower follower(store, JournalFollower::From::start);
    std::vector<JournalEvent> older;
    // Older lines are read back to 5 s before since, passing the microsecond value multiplied by
    // 1000. Without --since this is negative, so all older history is read. Matching lines are
    // printed first, then new ones.
    auto reading =
        follower.read_older((since_us - k_order_slack_us) * 1000, [&](const JournalEvent& e) { older.push_back(e); });
    print(older);
    older.clear();
    // Each round blocks in next until events arrive or the wakeup is signalled. The loop ends only
    // when a stop is requested.
    while (!wakeup.stop_requested()) {
      print(follower.next(-1, &wakeup));
    }
    // Unreadable lines are counted across both the history and the following, and reported once at
    // the end.
    report_skipped(reading.skipped + follower.skipped());
    return k_exit_ok;
  }
  std::vector<JournalEvent> events;
  JournalReading reading;
  // Without a state root there is no journal: nothing is printed and the exit is 0.
  if (!store.exists()) {
    // Nothing has happened yet.
  } else if (!filter.since.empty()) {
    // Reading backwards stops at the first timed event older than since minus the slack. Example:
    // with since 09:00:00 it stops only before 08:59:55, so a 08:59:58 line appended after a
    // 09:00:01 one does not end the reading; matches() still drops it.
    std::string stop_before = os::utc_iso_us(since_us - k_order_slack_us);
    reading = read_journal_backwards(store, [&](const JournalEvent& e) {
      // An event without a time never stops the reading.
      if (!e.t.empty() && e.t < stop_before) {
        return false;
      }
      if (filter.matches(e)) {
        events.push_back(e);
      }
      return true;
    });
    // Events were gathered newest first. Reversing restores file order, and the stable sort by
    // time then orders lines from racing writers while keeping equal times in file order.
    std::reverse(events.begin(), events.end());
    std::stable_sort(events.begin(), events.end(),
                     [](const JournalEvent& a, const JournalEvent& b) { return a.t < b.t; });
  } else {
    // Without --since the whole journal is read forwards, already in file order.
    reading = read_journal(store, [&](const JournalEvent& e) {
      if (filter.matches(e)) {
        events.push_back(e);
      }
    });
  }
  print(events);
  report_skipped(reading.skipped);
  return k_exit_ok;
}

// ---- status

// What the journal says of one message, oldest event first.
struct Life {
  std::vector<JournalEvent> events;
  std::size_t skipped = 0;
};

// The events with which a message begins on this node: filed here, queued for another node, or
// received from one.
bool begins_life(const std::string& event) {
  return event == "filed" || event == "queued_remote" || event == "received_remote";
}

// Scans backwards and collects the events that carry the id or refer to it through "of". It stops
// once the message's own beginning event is reached, so older lines are not read. Without a state
// root the life is empty.
Life life_of(const Store& store, const std::string& id) {
  Life life;
  if (!store.exists()) {
    return life;
  }
  // If the beginning event has rotated away, the scan runs on to the journal's oldest line.
  auto reading = read_journal_backwards(store, [&](const JournalEvent& e) {
    if (e.id == id || e.text("of") == id) {
      life.events.push_back(e);
      // Nothing of it here comes before the event that brought it.
      return !(e.id == id && begins_life(e.event));
    }
    return true;
  });
  life.skipped = reading.skipped;
  std::reverse(life.events.begin(), life.events.end());
  return life;
}

// The last time a listener ended or handed out at `perch`, from the journal.
std::optional<std::string> last_listened(const Store& store, const std::string& perch) {
  std::optional<std::string> when;
  read_journal_backwards(store, [&](const JournalEvent& e) {
    // Going backwards, the first match is the latest listener activity at the perch: a start, a
    // hand-out, or the end of a listener or Psyche.
    if (e.perch == perch && (e.event == "listener_ended" || e.event == "handed_out" || e.event == "listener_started" ||
                             e.event == "psyche_ended")) {
      when = e.t;
      return false;
    }
    return true;
  });
  return when;
}

// When the local text is at least 19 characters long, keeps the eight characters from position 11;
// in a YYYY-MM-DDTHH:MM:SS layout that is HH:MM:SS. Shorter text is returned whole.
std::string clock_of(const std::string& t) {
  std::string local = local_of(t);
  return local.size() >= 19 ? local.substr(11, 8) : local;
}

// state is set by each event that names one, so the latest such event wins; it is empty when none
// did.
struct Reading {
  std::string state; // pending, handed_out, moved, dead_lettered, queued, published, undeliverable, kept_aside
  std::string text;
  std::string perch;
  // listener_running and last_listened are filled only for a pending message.
  std::optional<bool> listener_running;
  std::optional<std::string> last_listened;
};

// What became of a message, in words, from its events and a look at where
// it waits.
Reading read_life(const Store& store, const Life& life) {
  Reading r;
  std::string text;
  // Events are visited oldest first, and each adds one phrase; the phrases are joined by " · ".
  for (const auto& e : life.events) {
    std::string at = clock_of(e.t);
    std::string perch = terminal_safe(e.perch);
    std::string part;
    if (e.event == "filed" || e.event == "received_remote") {
      r.state = "pending";
      r.perch = e.perch;
      part = e.event == "filed" ? "filed " : "came from another node ";
      part.append(at).append(" in ").append(perch).append("'s inbox");
    } else if (e.event == "moved") {
      r.state = "pending";
      r.perch = e.perch;
      part = "moved ";
      part.append(at).append(" to ").append(perch).append("'s inbox (its worker was swept)");
    } else if (e.event == "handed_out") {
      r.state = "handed_out";
      // A string listener names a Psyche; any other value is dumped as a process id.
      auto listener = e.json.contains("listener") ? e.json["listener"] : nlohmann::json();
      std::string by = listener.is_string() ? terminal_safe(listener.get<std::string>())
                                            : "its listener (pid " + listener.dump() + ")";
      part = "handed out ";
      part.append(at).append(" to ").append(perch).append("'s ");
      if (listener.is_string()) {
        part.append("Psyche (").append(by).append(")");
      } else {
        // by reads "its listener (pid N)"; dropping its first four characters leaves "listener
        // (pid N)". This gives, for instance, "handed out 09:00:00 to p's listener (pid 1234)".
        part.append(by.substr(4));
      }
    } else if (e.event == "queued_remote") {
      r.state = "queued";
      r.perch = e.perch;
      part = "queued " + at + " for " + terminal_safe(e.text("node"));
    } else if (e.event == "published") {
      r.state = "published";
      part = "published " + at + " to the servers";
    } else if (e.event == "dead_lettered") {
      r.state = "dead_lettered";
      part = "kept as a dead letter " + at + " (" + terminal_safe(e.text("path")) + ")";
    } else if (e.event == "kept_aside") {
      r.state = "kept_aside";
      part = "kept aside " + at + " (" + terminal_safe(e.text("path")) + ")";
    } else if (e.event == "undeliverable") {
      r.state = "undeliverable";
      part = "undeliverable " + at + ": " + terminal_safe(e.text("why"));
    } else if (e.event == "bounced") {
      part = "bounced to its sender " + at;
    } else {
      part = terminal_safe(e.event) + " " + at;
    }
    text += (text.empty() ? "" : " · ") + part;
  }
  // For a message still pending, the text ends with how long it has waited and whether anyone
  // listens at the perch it was last filed or moved to.
  if (r.state == "pending" && !r.perch.empty()) {
    if (auto perch = store.find(r.perch)) {
      // An Error while checking leaves listener_running empty, so the text falls back to the
      // journal's last listening time.
      try {
        r.listener_running = listener_running(*perch);
      } catch (const Error&) {
        // Left unsaid: whether one listens cannot be told.
      }
    }
    r.last_listened = last_listened(store, r.perch);
    // The age counts from the oldest event held, normally the one that brought the message.
    const auto& filed = life.events.front();
    std::string since = age_of(filed.t, os::unix_now());
    std::string more = "pending for " + since;
    if (r.listener_running && *r.listener_running) {
      more += "; a listener is waiting on " + terminal_safe(r.perch);
    } else if (r.last_listened) {
      more += "; nobody has listened on " + terminal_safe(r.perch) + " since " + clock_of(*r.last_listened);
    } else {
      more += "; nobody has listened on " + terminal_safe(r.perch) + " since it was filed";
    }
    text += " · " + more;
  } else if (r.state == "queued" || r.state == "published") {
    // Queued and published messages have left this node, so nothing more can be told here.
    text += " · this node knows no more: what became of it on the other node is known there";
  }
  r.text = text;
  return r;
}

int run_status(Context& ctx, const StatusArgs& args) {
  // The id is checked before anything is read, so a malformed id is a usage error and not
  // NO_MESSAGE.
  if (message_id_problem(args.id)) {
    throw Error(k_exit_usage, "'" + printable(args.id) + "' is not a message id",
                {"send --json says a message's id (message_id); 'vell log' shows the first 8 digits of each"})
        .in_command("status");
  }
  if (args.wait && *args.wait != "read") {
    throw Error(k_exit_usage, "--wait takes 'read', not '" + printable(*args.wait) + "'").in_command("status");
  }
  Store& store = ctx.store();
  // A message counts as read once any of its events is a hand-out.
  auto is_read = [](const Life& life) {
    return std::any_of(life.events.begin(), life.events.end(),
                       [](const JournalEvent& e) { return e.event == "handed_out"; });
  };
  std::optional<os::Wakeup> wakeup;
  std::optional<JournalFollower> follower;
  if (args.wait) {
    // Following from before the look: a hand-out right after it is seen.
    wakeup.emplace();
    store.ensure_root();
    follower.emplace(store);
  }
  Life life = life_of(store, args.id);
  bool read = is_read(life);
  bool timed_out = false;
  if (args.wait && !read) {
    // The deadline is kept on the monotonic clock in milliseconds; -1 means waiting without limit.
    const std::int64_t deadline = args.timeout ? os::monotonic_ms() + *args.timeout * 1000 : -1;
    while (!read) {
      // The remaining time is clamped at 0, and reaching 0 with a deadline ends the wait as timed
      // out. Example: --timeout 5 started at 1000 ms allows waits up to 5000 ms and reaches 0 at
      // 6000 ms.
      int wait = deadline < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, deadline - os::monotonic_ms()));
      if (deadline >= 0 && wait == 0) {
        timed_out = true;
        break;
      }
      // An interrupt ends the wait the same way the deadline does.
      if (wakeup->stop_requested()) {
        timed_out = true;
        break;
      }
      // Only events of this message are kept. Each one is appended to the life, so the final text
      // includes what arrived during the wait.
      for (auto& e : follower->next(wait, &*wakeup)) {
        if (e.id == args.id || e.text("of") == args.id) {
          read = read || e.event == "handed_out";
          life.events.push_back(std::move(e));
        }
      }
    }
  }
  // Even with --wait, a message with no event at all is reported as NO_MESSAGE.
  if (life.events.empty()) {
    throw Error::marker(k_exit_not_found, "NO_MESSAGE",
                        args.id + " (the journal holds no event of it: never filed here, or its lines have rotated "
                                  "away)",
                        {"'vell log --message ID' shows what the journal holds"});
  }
  Reading r = read_life(store, life);
  if (ctx.json) {
    Json doc;
    doc["id"] = args.id;
    doc["state"] = r.state.empty() ? Json(nullptr) : Json(r.state);
    doc["perch"] = r.perch.empty() ? Json(nullptr) : Json(r.perch);
    // from and to come from the oldest event held; absent fields become null.
    doc["from"] = life.events.front().json.value("from", nlohmann::json());
    doc["to"] = life.events.front().json.value("to", nlohmann::json());
    doc["listener_running"] = r.listener_running ? Json(*r.listener_running) : Json(nullptr);
    doc["last_listened"] = r.last_listened ? Json(*r.last_listened) : Json(nullptr);
    doc["text"] = r.text;
    doc["events"] = Json::array();
    for (const auto& e : life.events) {
      // Each event is dumped with invalid UTF-8 replaced and then parsed again, so the document
      // holds only valid text.
      doc["events"].push_back(Json::parse(e.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    ctx.document = std::move(doc);
  } else {
    write_out(r.text + "\n");
  }
  if (life.skipped > 0) {
    say("vell status: " + std::to_string(life.skipped) + " journal line(s) could not be read and were skipped");
  }
  // The exit code reports that the message was not read; timed_out only adds "in the time given"
  // to the note.
  if (args.wait && !read) {
    say("vell status: " + args.id + " was not handed out" + (timed_out ? " in the time given" : ""));
    return k_exit_not_found;
  }
  return k_exit_ok;
}

// ---- inbox

int run_inbox(Context& ctx, const InboxArgs& args) {
  // The id's form is checked first; require then fails if the perch does not exist.
  require_valid_id("perch id", args.id);
  Store& store = ctx.store();
  Perch perch = store.require(args.id);
  auto messages = pending_messages(perch);
  std::int64_t now = os::unix_now();
  Json listed = Json::array();
  std::string text;
  for (const auto& message : messages) {
    std::string path = perch.inbox() + "/" + message.file;
    auto info = os::file_info(path);
    if (!info) {
      throw_system("look at", path, info.error());
    }
    // A file that vanished between the listing and the stat was taken meanwhile. It is skipped
    // rather than treated as an error, and the peek read below does the same.
    if (info->kind == os::FileKind::missing) {
      continue; // handed out meanwhile
    }
    std::optional<std::string> peek;
    if (args.peek) {
      auto head = os::read_file_head(path, *args.peek);
      if (!head) {
        if (head.error() == std::errc::no_such_file_or_directory) {
          continue;
        }
        throw_system("read", path, head.error());
      }
      peek = std::move(*head);
    }
    // The age is clamped to 0 when the modification time lies in the future.
    std::int64_t age = std::max<std::int64_t>(0, now - info->mtime_s);
    if (ctx.json) {
      Json object;
      object["seq"] = message.seq;
      object["id"] = message.id.empty() ? Json(nullptr) : Json(message.id);
      object["sender"] = message.sender;
      object["kind"] = message.deferred == Deferred::yes ? "deferred" : "normal";
      object["filed"] = os::utc_iso(info->mtime_s);
      object["age_s"] = age;
      object["bytes"] = info->size;
      // Bytes cut at N may split a UTF-8 sequence, so JSON gets invalid bytes replaced and text
      // goes through terminal_safe.
      object["peek"] = peek ? Json(replace_invalid_utf8(*peek)) : Json(nullptr);
      listed.push_back(std::move(object));
    } else {
      text += inbox_line(message, info->mtime_s, info->size, now);
      if (peek) {
        text += "    " + terminal_safe(*peek) + "\n";
      }
    }
  }
  if (ctx.json) {
    ctx.document = std::move(listed);
  } else {
    write_out(text);
    // The note depends on the listing being empty, not on how many lines were printed.
    if (messages.empty()) {
      say("vell inbox: nothing pending for '" + args.id + "'");
    }
  }
  return k_exit_ok;
}

// ---- history and archive

int run_history(Context& ctx, const HistoryArgs& args) {
  Store& store = ctx.store();
  std::optional<std::regex> pattern;
  if (args.grep) {
    try {
      // The pattern is compiled once; a bad one becomes a usage error that names it.
      pattern.emplace(*args.grep, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      throw Error(k_exit_usage, "--grep '" + printable(*args.grep) + "' is no regular expression: " + e.what())
          .in_command("history");
    }
  }
  std::optional<std::int64_t> since;
  if (args.since) {
    // WHEN is turned into a journal time and parsed back to whole seconds, to be compared with
    // each body's hand-out time.
    since = os::parse_utc_iso(since_time("history", *args.since));
  }
  auto setting = archive_setting(store);
  // Zero days means the archive is off. The note gives the setting's problem if it has one, and
  // the search still runs over what was kept.
  if (setting.days == 0) {
    say("vell history: the archive is off (" +
        (setting.problem ? *setting.problem : "'vell archive on --days N' turns it on") +
        "); what it kept before is searched all the same");
  }
  // Without a state root there is nothing archived, and the output is empty.
  auto bodies = store.exists() ? archived_bodies(store) : std::vector<ArchivedBody>{};
  Json found = Json::array();
  std::string text;
  for (const auto& body : bodies) {
    if (since && body.handed_out_s < *since) {
      continue;
    }
    const Message& m = body.message;
    // ID keeps a body when it is a prefix of the message id, or exactly equals the sender or the
    // receiving perch.
    if (args.id && !(m.id.starts_with(*args.id) || m.sender == *args.id || body.perch == *args.id)) {
      continue;
    }
    std::vector<std::string> lines;
    // With --grep the body is read whole and split on '\n'. Without it, lines stays empty and the
    // body is listed anyway.
    if (pattern) {
      auto content = os::read_file(body.path);
      if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory) {
          continue; // pruned meanwhile
        }
        throw_system("read", body.path, content.error());
      }
      std::size_t start = 0;
      std::string_view all(*content);
      // The condition start <= size also visits the piece after the last newline. Example:
      // "a\nb\n" yields "a", "b" and an empty line, so a pattern that matches empty text matches
      // there.
      while (start <= all.size()) {
        auto nl = all.find('\n', start);
        std::string line(all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (std::regex_search(line, *pattern)) {
          lines.push_back(std::move(line));
        }
        if (nl == std::string_view::npos) {
          break;
        }
        start = nl + 1;
      }
      // Bodies with no matching line are left out.
      if (lines.empty()) {
        continue;
      }
    }
    if (ctx.json) {
      Json object;
      object["id"] = m.id.empty() ? Json(nullptr) : Json(m.id);
      object["from"] = m.sender;
      object["to"] = body.perch;
      object["handed_out"] = os::utc_iso(body.handed_out_s);
      object["bytes"] = body.bytes;
      object["path"] = body.path;
      object["lines"] = Json::array();
      for (const auto& line : lines) {
        object["lines"].push_back(replace_invalid_utf8(line));
      }
      found.push_back(std::move(object));
    } else {
      text += os::local_time(body.handed_out_s) + "  " + terminal_safe(m.sender) + " → " + terminal_safe(body.perch) +
              "  " + (m.id.empty() ? "-" : m.id) + "  " + size_text(body.bytes) + "\n";
      for (const auto& line : lines) {
        text += "    " + terminal_safe(line) + "\n";
      }
    }
  }
  if (ctx.json) {
    ctx.document = std::move(found);
  } else {
    write_out(text);
  }
  return k_exit_ok;
}

int run_archive(Context& ctx, const ArchiveArgs& args) {
  Store& store = ctx.store();
  // More than one operand, or a single one other than on or off, is a usage error.
  if (args.operands.size() > 1 ||
      (args.operands.size() == 1 && args.operands[0] != "on" && args.operands[0] != "off")) {
    throw Error(k_exit_usage, "expected on, off or nothing", {"Run 'vell archive --help' to see how to call it."})
        .in_command("archive");
  }
  if (!args.operands.empty()) {
    bool on = args.operands[0] == "on";
    if (!on && args.days) {
      throw Error(k_exit_usage, "--days goes with 'on'").in_command("archive");
    }
    // on without --days keeps 7 days; off stores 0.
    std::uint32_t days = on ? args.days.value_or(7) : 0;
    if (on && days == 0) {
      throw Error(k_exit_usage, "--days takes a number of days from 1", {"'vell archive off' turns it off"})
          .in_command("archive");
    }
    // The state root is created only when a setting is stored; a bare query never creates it.
    store.ensure_root();
    set_archive_days(store, days);
  }
  // The setting is read back after storing, so the line reports what actually holds, including an
  // override from VELL_ARCHIVE_DAYS.
  auto setting = archive_setting(store);
  std::string line = setting.days > 0
                         ? "ARCHIVE:on (" + std::to_string(setting.days) + " days, from " + setting.source + ")"
                         : "ARCHIVE:off (from " + setting.source + ")";
  say(line);
  if (setting.problem) {
    say("vell archive: " + *setting.problem);
  }
  // When an operand was given but the environment variable decides, the user is told the stored
  // choice is not in effect.
  if (!args.operands.empty() && setting.source == "VELL_ARCHIVE_DAYS") {
    say("vell archive: VELL_ARCHIVE_DAYS is set and wins over what was stored");
  }
  // The status line is said in both modes; with --json the same facts also go into the document.
  if (ctx.json) {
    ctx.document = Json{{"days", setting.days},
                        {"on", setting.days > 0},
                        {"source", setting.source},
                        {"problem", setting.problem ? Json(*setting.problem) : Json(nullptr)}};
  }
  return k_exit_ok;
}

} // namespace

// Each command is registered only when the filter wants it. Its arguments live in shared pointers
// that the callbacks keep alive.
void register_watching(CLI::App& app, Context& ctx, const CommandFilter& wanted) {
  if (wanted("log")) {
    auto args = std::make_shared<LogArgs>();
    auto* log = app.add_subcommand("log", "Show the journal: every event of every message's and perch's life.");
    log->footer("Prints one line per event on standard output: local time, event, from → to, size, the\n"
                "first 8 digits of the message's id, what else it says; with --json the objects as\n"
                "written, one per line. WHEN is a duration back from now (90s, 10m, 2h, 1d) or a UTC\n"
                "time (2026-12-13T09:00:00Z). --follow goes on with each new event until interrupted.\n"
                "Lines that cannot be read are skipped and counted on standard error.");
    log->add_flag("--follow", args->follow, "go on printing events as they come");
    log->add_option("--since", args->since, "only events since WHEN");
    log->add_option("--perch", args->perch, "only events at, from or to perch ID");
    log->add_option("--message", args->message, "only the events of message ID");
    log->add_option("--event", args->event, "only events named NAME (filed, handed_out, ...)");
    log->add_flag("--json", args->json, "write each event as its JSON object, one per line (JSON Lines)");
    log->callback([&ctx, args] { ctx.exit_code = run_log(ctx, *args); });
  }
  if (wanted("status")) {
    auto args = std::make_shared<StatusArgs>();
    auto* status = app.add_subcommand("status", "Say what became of message MESSAGE_ID.");
    status->footer("Prints its life so far from the journal (filed, handed out, moved, ...), and, while it\n"
                   "waits, how long and whether anybody listens. --wait read blocks until it was handed out\n"
                   "(exit 0) or --timeout SECONDS passed (exit 1): a read receipt. Exit 1 also when the\n"
                   "journal holds nothing of it (NO_MESSAGE:).");
    status->add_option("message_id", args->id, "the id send --json gave (message_id)")->required();
    status->add_option("--wait", args->wait, "'read': wait until it was handed out");
    // The range runs from 0 to one year in seconds. With 0, the wait ends at once unless the
    // message is already read.
    status->add_option("--timeout", args->timeout, "seconds --wait waits at most (default: for ever)")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{86400} * 365));
    add_json_flag(status, ctx);
    status->callback([&ctx, args] { ctx.exit_code = run_status(ctx, *args); });
  }
  if (wanted("inbox")) {
    auto args = std::make_shared<InboxArgs>();
    auto* inbox = app.add_subcommand("inbox", "List the messages waiting for perch ID, taking none.");
    inbox->footer("Prints on standard output one line per pending message: arrival number, id (8 digits),\n"
                  "sender, kind, age and size; --peek N adds the first N bytes of each body, made safe to\n"
                  "print. It takes, locks, renames and removes nothing.");
    inbox->add_option("id", args->id, "the perch")->required();
    inbox->add_option("--peek", args->peek, "show the first N bytes of each body")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
    add_json_flag(inbox, ctx);
    inbox->callback([&ctx, args] { ctx.exit_code = run_inbox(ctx, *args); });
  }
  if (wanted("history")) {
    auto args = std::make_shared<HistoryArgs>();
    auto* history = app.add_subcommand("history", "Search the bodies kept in the archive.");
    history->footer("Lists the archived bodies (handed out while 'vell archive' or VELL_ARCHIVE_DAYS was on):\n"
                    "time handed out, sender → receiver, id, size; ID keeps those of one message (its id or\n"
                    "the start of it) or one perch (sender or receiver); --grep prints the lines that match\n"
                    "and keeps only bodies that have some.");
    history->add_option("id", args->id, "a message id, or a perch");
    history->add_option("--grep", args->grep, "lines matching REGEX (ECMAScript)");
    history->add_option("--since", args->since, "only bodies handed out since WHEN (10m, 2h, a UTC time)");
    add_json_flag(history, ctx);
    history->callback([&ctx, args] { ctx.exit_code = run_history(ctx, *args); });
  }
  if (wanted("archive")) {
    auto args = std::make_shared<ArchiveArgs>();
    auto* archive = app.add_subcommand("archive", "Keep handed-out bodies for a while, or stop (off by default).");
    archive->footer("'on [--days N]' keeps each body handed out from now on for N days (7) under\n"
                    "ROOT/archive/ (0600); 'off' keeps none (what was kept stays until its days are over or\n"
                    "you remove it). Without either, says what holds. VELL_ARCHIVE_DAYS wins over what is\n"
                    "stored. Bodies may hold secrets: that is why it is off unless asked for.");
    archive->add_option("operands", args->operands, "on | off");
    archive->add_option("--days", args->days, "days to keep each body (with 'on')")
        ->check(CLI::Range(std::uint32_t{1}, std::uint32_t{36500}));
    add_json_flag(archive, ctx);
    archive->callback([&ctx, args] { ctx.exit_code = run_archive(ctx, *args); });
  }
}

} // namespace vell
