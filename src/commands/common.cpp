/*
 * Holds the helpers the commands share: a store made on first use, standard-error output written
 * at once or gathered in Lines, bounded reads of a body or hook payload from standard input, and
 * the send path. deliver_message files a message and gathers what can be told of its listener and
 * backlog. delivery_note and report_delivery turn that into the marker line and, under --json, the
 * document. Hook commands parse their payload with read_hook_payload and run their work through
 * run_hook.
 */
#include "commands/common.hpp"

#include "commands/documents.hpp"
#include "core/journal.hpp"

#include "core/error.hpp"
#include "core/event.hpp"
#include "core/ids.hpp"
#include "core/inbox.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/io.hpp"
#include "os/process.hpp"

#include <nlohmann/json.hpp>

namespace vell {

// Built from the environment on the first call only; every later call returns the same store.
Store& Context::store() {
  if (!m_store) {
    m_store = Store::from_environment();
  }
  return *m_store;
}

void say(std::string_view line) {
  os::write_stderr_line(line);
}

// Gathers lines and writes them in one go once 64 KiB (65536 bytes) has built up; anything below
// that waits for flush().
void Lines::say(std::string_view line) {
  m_text += line;
  m_text += '\n';
  if (m_text.size() >= std::size_t{64} * 1024) {
    flush();
  }
}

void Lines::flush() {
  if (!m_text.empty()) {
    os::write_stderr(m_text);
    m_text.clear();
  }
}

// A truncated read means the body went past k_max_body_bytes, which is a usage error rather than a
// partial send; an empty body is refused as well, so no empty body is ever returned.
std::string read_body() {
  auto data = os::read_stdin(k_max_body_bytes);
  if (!data) {
    throw Error(k_exit_system, "cannot read the message body from standard input: " + data.error().message());
  }
  if (data->truncated) {
    throw Error(k_exit_usage, "message body is larger than 64 MiB; nothing was sent",
                {"send large content as a file path instead"});
  }
  if (data->bytes.empty()) {
    throw Error(k_exit_usage, "message body is empty; nothing was sent",
                {"pipe the message into vell, e.g. echo hello | vell send TARGET SENDER"});
  }
  return std::move(data->bytes);
}

std::string read_payload() {
  constexpr std::size_t k_limit = std::size_t{1024} * 1024;
  // Reads at most 1 MiB, waiting 2000 ms. As the error says, truncated covers both a payload that
  // is too large and a writer that did not close standard input in time.
  auto data = os::read_stdin_bounded(k_limit, 2000);
  if (!data) {
    throw Error(k_exit_system, "cannot read the hook payload from standard input: " + data.error().message());
  }
  if (data->truncated) {
    throw Error(k_exit_usage, "hook payload is larger than 1 MiB or was not closed within 2 s");
  }
  return std::move(data->bytes);
}

void add_json_flag(CLI::App* cmd, Context& ctx) {
  cmd->add_flag("--json", ctx.json, "write the result as one JSON document on standard output");
}

nlohmann::ordered_json string_or_null(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

Delivery deliver_message(Context& ctx, const Perch& perch, const std::string& sender, std::string_view body,
                         Deferred deferred, std::string_view kind) {
  Delivery delivery;
  delivery.target = perch.id;
  delivery.sender = sender;
  delivery.deferred = deferred;
  delivery.filed = file_message(ctx.store(), perch, sender, body, deferred, Filing{kind});
  // Set as soon as file_message returns, so a later failure to write the JSON document does not
  // fail a command whose message already stands.
  ctx.filed = true;
  if (auto warning = journal(ctx.store()).take_warning()) {
    delivery.warnings.push_back(*warning);
  }
  if (delivery.filed.unsynced) {
    delivery.warnings.push_back(
        "vell: warning: the message is filed, but syncing '" + perch.inbox() + "' failed (" +
        delivery.filed.unsynced.message() +
        "), so it may not survive a machine crash; do not send it again: it would arrive twice");
  }
  // Looked at after filing, so a listener that starts meanwhile counts: it
  // scans the inbox once it holds the lock and finds the message there.
  auto cannot_tell = [&](const std::string& what, const Error& e) {
    delivery.warnings.push_back("vell: warning: the message is filed, but " + what + " cannot be told: " + e.what());
  };
  // The listener check and the pending count only add warnings when they fail: the message is
  // already filed, so throwing here would report as failed a send that was not.
  try {
    delivery.listener_waiting = listener_running(perch);
  } catch (const Error& e) {
    cannot_tell("whether a listener waits for it", e);
  }
  try {
    delivery.pending = count_pending_if_small(perch);
    delivery.backlog_uncounted = !delivery.pending;
  } catch (const Error& e) {
    cannot_tell("how many messages are pending", e);
  }
  return delivery;
}

// Builds the parenthesis of the marker line. For example, what "sent", not deferred, a listener
// waiting and 3 pending gives "(sent; a listener was waiting and is woken; 3 pending)". A nullopt
// listener_waiting means it could not be told.
std::string delivery_note(const std::string& what, const Delivery& delivery) {
  std::string note = what.empty() ? "" : what + "; ";
  if (delivery.deferred == Deferred::yes) {
    // A deferred message wakes nobody, whoever holds the lock.
    note += "queued; deferred: waits for the next normal message";
  } else if (!delivery.listener_waiting) {
    note += "filed; whether a listener was waiting cannot be told";
  } else if (*delivery.listener_waiting) {
    note += "a listener was waiting and is woken";
  } else {
    note += "queued for the next poll";
  }
  if (delivery.pending) {
    note += "; " + std::to_string(*delivery.pending) + " pending";
  } else {
    note += delivery.backlog_uncounted ? "; a large backlog pending, not counted" : "; pending count unknown";
  }
  return "(" + note + ")";
}

void report_delivery(Context& ctx, std::string_view marker, const std::string& kind, const std::string& what,
                     const Delivery& delivery, const nlohmann::ordered_json& extra) {
  say(std::string(marker) + delivery.target + " " + delivery_note(what, delivery));
  for (const auto& warning : delivery.warnings) {
    say(warning);
  }
  if (!ctx.json) {
    return;
  }
  SendFacts facts;
  facts.kind = kind;
  facts.target = delivery.target;
  facts.sender = delivery.sender;
  facts.filed = delivery.filed.seq;
  facts.message_id = delivery.filed.id;
  facts.deferred = delivery.deferred == Deferred::yes;
  facts.listener_waiting = delivery.listener_waiting;
  facts.pending = delivery.pending;
  facts.pending_uncounted = delivery.backlog_uncounted;
  facts.durable_unconfirmed = static_cast<bool>(delivery.filed.unsynced);
  facts.warnings = delivery.warnings;
  ctx.document = send_document(facts, extra);
}

// The session id of a hook payload: nullopt for an empty payload; Error for a
// malformed one or an unusable session id.
void tell_parent_psyche(const Store& store, const PerchEntry& worker, const SweepResult& result,
                        const std::string& prefix) {
  // The parent comes from the perch, else from a non-empty parent in its record, else from
  // worker_parent on the perch id; with none of these, nobody is told.
  std::optional<std::string> parent = worker.perch.parent;
  if (!parent) {
    if (const auto* rec = worker.record.get(); rec != nullptr && !rec->parent.empty()) {
      parent = rec->parent;
    } else {
      parent = worker_parent(worker.perch.id);
    }
  }
  if (!parent) {
    return;
  }
  try {
    auto psyche = running_psyche(store, *parent);
    if (!psyche) {
      return;
    }
    std::string body = "Worker perch " + worker.perch.id + " of " + *parent + " was swept away (orphan teardown). ";
    body += result.kept_aside.empty()
                ? std::to_string(result.moved) + " pending message(s) moved to the inbox of " + *parent + "."
                : "Its parent perch was gone, so its pending messages are kept in " + result.kept_aside + ".";
    auto event = echo_commune_event(psyche->id, os::utc_now_iso(), EchoNote::orphan_teardown, body);
    file_message(store, *psyche, psyche->id, event + "\n", Deferred::no, Filing{"echo_commune"});
  } catch (const Error& e) {
    // No running Psyche returns quietly, and a failure to tell is only said on standard error with
    // the caller's prefix: the sweep itself stands.
    say(prefix + "could not tell the Psyche of " + *parent + " that " + worker.perch.id + " was swept: " + e.what());
  }
}

HookPayload read_hook_payload(const std::string& payload) {
  HookPayload read;
  // A payload of only spaces, tabs and line breaks gives an empty HookPayload with no session.
  if (payload.find_first_not_of(" \t\r\n") == std::string::npos) {
    return read;
  }
  // Parsed without exceptions: bad JSON comes back discarded and is reported as an Error with exit
  // code k_exit_ok, like a session_id that is not a usable id. source and transcript_path are kept
  // only when they are strings and are otherwise ignored.
  auto json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    throw Error(k_exit_ok, "the hook payload is not a JSON object");
  }
  if (auto it = json.find("session_id"); it != json.end()) {
    if (!it->is_string()) {
      throw Error(k_exit_ok, "the hook payload's session_id is not a string");
    }
    auto session = it->get<std::string>();
    if (auto problem = id_problem(session)) {
      throw Error(k_exit_ok, "the hook payload's session_id '" + printable(session) + "' " + *problem);
    }
    read.session = std::move(session);
  }
  if (auto it = json.find("source"); it != json.end() && it->is_string()) {
    read.source = it->get<std::string>();
  }
  if (auto it = json.find("transcript_path"); it != json.end() && it->is_string()) {
    read.transcript_path = it->get<std::string>();
  }
  return read;
}

std::optional<std::string> payload_session(const std::string& payload) {
  return read_hook_payload(payload).session;
}

void run_hook(const std::string& command, const std::string& what, HookFailure failure,
              const std::function<void()>& body) {
  // A reported hook keeps the Error's exit code, or k_exit_internal for any other exception;
  // otherwise every failure carries k_exit_ok. Either way the message is prefixed with `what` and
  // tied to `command`.
  bool reported = failure == HookFailure::reported;
  try {
    body();
  } catch (const Error& e) {
    throw Error(reported ? e.exit_code() : k_exit_ok, what + e.what()).in_command(command);
  } catch (const std::exception& e) {
    throw Error(reported ? k_exit_internal : k_exit_ok, what + "internal error: " + e.what()).in_command(command);
  }
}

} // namespace vell
