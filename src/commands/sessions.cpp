// session-resume, cleanup-session: the host's session-start and session-end hooks.
//
// Hooks must never block or break the host: they read a bounded payload and
// treat a malformed one as a no-op with one line on standard error (exit 0).
// What they could not do is said on standard error and in the exit code (3).
#include "commands/common.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "core/identity.hpp"
#include "core/ids.hpp"
#include "core/inbox.hpp"
#include "core/journal.hpp"
#include "core/lifecycle.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/io.hpp"

#include <functional>

namespace vell {

namespace {

// Whether a perch belongs to `session`: its record says so, or the session map names it.
bool in_session(const PerchEntry& entry, const std::string& session, const std::optional<std::string>& mapped) {
  const auto* rec = entry.record.get();
  return (rec != nullptr && rec->session_id == session) || (mapped && *mapped == entry.perch.id);
}

// A record that could not be read says nothing about the perch's session:
// the perch is reported, not taken for one of another session.
void require_readable(const PerchEntry& entry) {
  if (entry.record.status == RecordStatus::unreadable) {
    throw Error(k_exit_system,
                "cannot tell which session perch '" + entry.perch.id + "' belongs to: " + entry.record.problem);
  }
}

const char* const k_reply_hint = "vell reply SENDER YOUR_PERCH_ID < message";

// What session-resume found and did, for the text and the JSON document.
struct Resumed {
  std::vector<std::pair<std::string, std::size_t>> perches; // id, pending messages
  std::optional<std::string> summary_from;                  // the Psyche asked for an echo commune
  std::vector<std::string> warnings;                        // said on standard error as they stand
};

void warn(Resumed& resumed, std::string line) {
  say(line);
  resumed.warnings.push_back(std::move(line));
}

std::string listen_command(const std::string& id) {
  return "vell poll " + id + " --setup";
}

// After a clear or a compact, the Psyche of the session's perch, if one
// runs, is asked for an echo commune; the hook does not wait for it.
void request_summary(Store& store, const std::optional<std::string>& mapped, const HookPayload& payload,
                     Resumed& resumed) {
  if (!mapped || !payload.source || (*payload.source != "clear" && *payload.source != "compact")) {
    return;
  }
  try {
    auto psyche = running_psyche(store, *mapped);
    if (!psyche) {
      return;
    }
    SummaryRequest request;
    request.note = *payload.source == "compact" ? EchoNote::compact : EchoNote::clear;
    request.requested = os::utc_now_iso();
    request.transcript_path = payload.transcript_path;
    file_message(store, *psyche, psyche->id, summary_request(request) + "\n", Deferred::no, Filing{"summary_request"});
    resumed.summary_from = psyche->id;
    say("vell session-resume: asked " + psyche->id + " for an echo commune after the " + *payload.source);
  } catch (const Error& e) {
    warn(resumed, "vell session-resume: could not ask the Psyche of " + *mapped + " for an echo commune: " + e.what());
  }
}

void print_resumed(const Resumed& resumed) {
  if (resumed.perches.empty()) {
    return;
  }
  std::string text = "vell: your perch" + std::string(resumed.perches.size() == 1 ? "" : "es") +
                     " from before (messages sent meanwhile are waiting):\n";
  for (const auto& [id, pending] : resumed.perches) {
    text += "- perch " + id + ": " + std::to_string(pending) + " pending message";
    text += pending == 1 ? "" : "s";
    text += "; listen with: " + listen_command(id) + "\n";
  }
  text += "Reply with: " + std::string(k_reply_hint) + "\n";
  if (auto ec = os::write_stdout(text)) {
    throw Error(k_exit_system, "cannot write to standard output: " + ec.message());
  }
}

nlohmann::ordered_json resumed_document(const std::optional<std::string>& session, const Resumed& resumed) {
  nlohmann::ordered_json perches = nlohmann::ordered_json::array();
  for (const auto& [id, pending] : resumed.perches) {
    perches.push_back({{"id", id}, {"pending", pending}, {"listen", listen_command(id)}});
  }
  nlohmann::ordered_json doc;
  doc["session"] = session ? nlohmann::ordered_json(*session) : nlohmann::ordered_json(nullptr);
  doc["perches"] = std::move(perches);
  doc["reply"] = k_reply_hint;
  doc["summary_requested_from"] =
      resumed.summary_from ? nlohmann::ordered_json(*resumed.summary_from) : nlohmann::ordered_json(nullptr);
  doc["warnings"] = resumed.warnings;
  return doc;
}

int run_session_resume(Context& ctx) {
  auto payload = read_hook_payload(read_payload());
  const auto& session = payload.session;
  Resumed resumed;
  // The document of a store that is not there yet: the same as an empty one.
  ctx.document = resumed_document(session, resumed);
  Store& store = ctx.store();
  auto map = session && store.exists() ? read_session_map_whole(store, *session) : std::nullopt;
  auto entries = session ? session_entries(store, map) : walk(store);
  if (!entries) {
    return k_exit_ok;
  }
  std::optional<std::string> mapped = map ? std::optional(map->vell_id) : std::nullopt;
  request_summary(store, mapped, payload, resumed);
  std::vector<std::string> members; // the session's perches found, to heal a map without its list
  std::size_t failed = 0;
  for (const auto& entry : *entries) {
    try {
      require_readable(entry);
      if (entry.is_worker() || entry.record.get() == nullptr) {
        continue; // a worker belongs to its subagent, never to a resumed session
      }
      if (session && !in_session(entry, *session, mapped)) {
        continue;
      }
      members.push_back(entry.perch.id);
      resumed.perches.emplace_back(entry.perch.id, count_pending(entry.perch));
    } catch (const Error& e) {
      say("vell session-resume: " + std::string(e.what()));
      ++failed;
    }
  }
  // With --json, an incomplete list is no document: only the error says it.
  if (!ctx.json) {
    print_resumed(resumed);
  }
  if (failed > 0) {
    throw Error(k_exit_system, std::to_string(failed) + " perch(es) could not be looked at; the list is incomplete");
  }
  if (map && !map->listed) {
    // An older map, found by walking: it gets its list, so the next hook of
    // this session finds its perches without a walk.
    try {
      list_in_session_map(store, *session, members);
    } catch (const Error& e) {
      warn(resumed, "vell session-resume: could not list the session's perches in its map: " + std::string(e.what()));
    }
  }
  ctx.document = resumed_document(session, resumed);
  return k_exit_ok;
}

int run_cleanup_session(Context& ctx) {
  auto session = payload_session(read_payload());
  if (!session) {
    session = session_from_environment();
  }
  if (!session) {
    say("vell cleanup-session: no session id (empty payload, VELL_SESSION_ID not set); nothing to clean");
    return k_exit_ok;
  }
  Store& store = ctx.store();
  auto map = store.exists() ? read_session_map_whole(store, *session) : std::nullopt;
  auto entries = session_entries(store, map);
  if (!entries) {
    return k_exit_ok;
  }
  std::optional<std::string> mapped = map ? std::optional(map->vell_id) : std::nullopt;
  std::size_t ended = 0;
  std::size_t swept = 0;
  std::size_t failed = 0;
  auto attempt = [&](const PerchEntry& entry, const std::function<void()>& act) {
    try {
      require_readable(entry);
      if (in_session(entry, *session, mapped)) {
        act();
      }
    } catch (const Error& e) {
      say("vell cleanup-session: " + std::string(e.what()));
      ++failed;
    }
  };
  // The session's listeners end first, so that what its workers hold is
  // swept into inboxes nobody of the ended session reads from any more.
  for (const auto& entry : *entries) {
    if (!entry.is_worker()) {
      attempt(entry, [&] {
        end_listener(entry.perch);
        clear_ready(entry.perch);
        ++ended;
      });
    }
  }
  // Deepest first: a worker's own workers are swept before it is. An empty
  // worker directory that a stopped sweep left holds nothing and belongs to
  // nobody; it goes whatever the session.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    try {
      if (remove_empty_remains(*it)) {
        journal(store).record("removed", it->perch.id, {{"why", "the empty directory a stopped sweep left"}});
        ++swept;
        continue;
      }
    } catch (const Error& e) {
      say("vell cleanup-session: " + std::string(e.what()));
      ++failed;
      continue;
    }
    if (it->is_worker()) {
      attempt(*it, [&] {
        auto result = sweep_worker(store, *it, SweepMode::end_listener);
        if (!result.kept_aside.empty()) {
          say("vell cleanup-session: messages of worker '" + it->perch.id + "' kept in " + result.kept_aside);
        }
        tell_parent_psyche(store, *it, result, "vell cleanup-session: ");
        ++swept;
      });
    }
  }
  if (failed > 0) {
    throw Error(k_exit_system, std::to_string(failed) + " perch(es) of session '" + *session +
                                   "' could not be cleaned up (" + std::to_string(ended) + " stopped, " +
                                   std::to_string(swept) +
                                   " worker perch(es) swept); its session map is kept, so running it again retries");
  }
  if (auto ec = os::remove_file(store.session_map(*session))) {
    throw_system("remove", store.session_map(*session), ec);
  }
  say("CLEANED:" + *session + " (" + std::to_string(ended) + " perch(es) stopped, " + std::to_string(swept) +
      " worker perch(es) swept; pending messages kept)");
  return k_exit_ok;
}

} // namespace

void register_sessions(CLI::App& app, Context& ctx, const CommandFilter& wanted) {
  if (wanted("session-resume")) {
    auto* resume = app.add_subcommand("session-resume", "Session-start hook: show the session's perches.");
    resume->footer("Reads the hook payload (JSON with session_id) on standard input, possibly empty.\n"
                   "Prints the session's normal perches (all normal perches without a payload) with\n"
                   "their pending counts and how to listen, on standard output. Never names a worker\n"
                   "perch. A malformed payload is a no-op with a line on standard error (exit 0); a perch\n"
                   "that cannot be looked at is named on standard error and the exit code is 3.\n"
                   "--json prints the same as one JSON object instead (see README).");
    add_json_flag(resume, ctx);
    resume->callback([&ctx] {
      run_hook("session-resume", "", HookFailure::reported, [&ctx] { ctx.exit_code = run_session_resume(ctx); });
    });
  }

  if (wanted("cleanup-session")) {
    auto* cleanup = app.add_subcommand("cleanup-session", "Session-end hook: end the session's listeners.");
    cleanup->footer("Reads the hook payload (JSON with session_id; else VELL_SESSION_ID). Ends the\n"
                    "session's listeners, sweeps its worker perches into their parents' inboxes, removes\n"
                    "the session map. Pending messages are always kept. Prints CLEANED:SESSION when all of\n"
                    "it was done; otherwise names what failed, keeps the session map so that running it\n"
                    "again retries, and exits 3. A malformed payload is a no-op (exit 0).");
    cleanup->callback([&ctx] {
      run_hook("cleanup-session", "", HookFailure::reported, [&ctx] { ctx.exit_code = run_cleanup_session(ctx); });
    });
  }
}

} // namespace vell
