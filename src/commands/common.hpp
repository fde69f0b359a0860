// What every command handler shares: the store, reading a body, markers.
#pragma once

#include "core/inbox.hpp"
#include "core/lifecycle.hpp"
#include "core/store.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

class Context {
public:
  // The store of the state root named by the environment, made on first use.
  Store& store();
  int exit_code = 0;

  // --json: the command answers with one JSON document on standard output,
  // which run_cli writes once the command has returned, and never when it
  // threw (the error object is written instead). Standard error carries the
  // same lines as without --json.
  bool json = false;
  std::optional<nlohmann::ordered_json> document;

  // Set once a message is filed: from then on nothing, not even a document
  // that cannot be written, turns the exit code into a failure, since a
  // caller that sees one sends again and the message arrives twice.
  bool filed = false;

private:
  std::optional<Store> m_store;
};

// Gives `cmd` the --json flag, which sets ctx.json.
void add_json_flag(CLI::App* cmd, Context& ctx);

// One marker or notice line on standard error.
void say(std::string_view line);

// Lines for standard error gathered into pieces of up to 64 KiB, so that a
// listing of many perches costs a few writes, not one each. Whatever was
// gathered is written when it goes out of scope, on an error too, so the
// lines keep their order before the error's own line.
class Lines {
public:
  Lines() = default;
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  ~Lines() { flush(); }

  void say(std::string_view line);
  void flush();

private:
  std::string m_text;
};

// Reads a message body from standard input: refuses an empty body and one
// over the size limit (Error, usage), storing nothing.
std::string read_body();

// Reads a hook payload from standard input, at most 1 MiB; more is refused.
std::string read_payload();

// A message filed by a sending command, and what its sender is told of it.
struct Delivery {
  std::string target;
  std::string sender;
  Deferred deferred = Deferred::no;
  Filed filed;
  // Looked at right after filing; nullopt when that failed, the reason
  // then being among the warnings.
  std::optional<bool> listener_waiting; // a listener holds the perch's lock
  std::optional<std::size_t> pending;   // messages in the inbox, this one included until it is handed out
  bool backlog_uncounted = false;       // pending is nullopt because the inbox is too large to count cheaply
  std::vector<std::string> warnings;    // each said on standard error as it stands
};

// Files `body` in `perch` (Error when nothing was filed: then nothing else
// happened) and sets ctx.filed, then looks whether a listener holds the
// perch's lock and how many messages wait. What cannot be looked at, a sync
// of the inbox that failed with VELL_DURABLE=1 and a journal that could not
// be written become warnings: the message is filed either way. `kind` is
// the journal's (reply, commune, ...; empty: normal or deferred).
Delivery deliver_message(Context& ctx, const Perch& perch, const std::string& sender, std::string_view body,
                         Deferred deferred, std::string_view kind = {});

// What the marker line says after the marker: `what` (may be empty), then
// whether a listener was woken or the message waits, and how many are
// pending, as "(commune; queued for the next poll; 3 pending)".
std::string delivery_note(const std::string& what, const Delivery& delivery);

// Says `marker` (SENT: or REPLIED:) with the target and the note, then the
// warnings; with --json, makes the document: `kind`, the delivery and the
// fields of `extra`.
void report_delivery(Context& ctx, std::string_view marker, const std::string& kind, const std::string& what,
                     const Delivery& delivery, const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

// A JSON string, or null for an empty one.
nlohmann::ordered_json string_or_null(const std::string& text);

// After a worker was swept: when its parent has a running Psyche, files an
// echo commune (orphan teardown) there naming the worker, how many messages
// moved and where. A failure is said on standard error after `prefix`; the
// sweep stands either way.
void tell_parent_psyche(const Store& store, const PerchEntry& worker, const SweepResult& result,
                        const std::string& prefix);

// The session id of a hook payload (JSON with "session_id"): nullopt for an
// empty payload or one without the key; Error for a malformed payload or an
// unusable session id.
std::optional<std::string> payload_session(const std::string& payload);

// What the session hooks read of their payload.
struct HookPayload {
  std::optional<std::string> session;         // session_id, checked as payload_session does
  std::optional<std::string> source;          // "startup", "resume", "clear", "compact"...
  std::optional<std::string> transcript_path; // as given: the Psyche runtime judges it
};

// The payload's session, source and transcript path; the same errors as
// payload_session, and a source or transcript path that is not a string is
// left out.
HookPayload read_hook_payload(const std::string& payload);

// What a hook's exit code says when its body fails.
enum class HookFailure {
  ignored,  // always 0: the host must go on whatever happened (the failure is still reported)
  reported, // 0 for a payload that names nothing to do; the error's own code for a failure to do it
};

// Runs a hook's body so that it can never break the host: an error comes
// out as an Error of `command` whose words are `what` (may be empty) and
// its own (its hints are left out), with the exit code `failure` says, for
// run_cli to report.
void run_hook(const std::string& command, const std::string& what, HookFailure failure,
              const std::function<void()>& body);

// Which commands to register: one named command, or all of them (for the
// overview help). Building only the command that runs keeps start-up short.
class CommandFilter {
public:
  CommandFilter() = default;
  explicit CommandFilter(std::string only) : m_only(std::move(only)) {}
  bool operator()(std::string_view name) const { return !m_only || *m_only == name; }

private:
  std::optional<std::string> m_only;
};

// Command groups, each registering those of its subcommands that `wanted` names.
void register_messaging(CLI::App& app, Context& ctx, const CommandFilter& wanted);
void register_registry(CLI::App& app, Context& ctx, const CommandFilter& wanted);
void register_sessions(CLI::App& app, Context& ctx, const CommandFilter& wanted);
void register_workers(CLI::App& app, Context& ctx, const CommandFilter& wanted);
void register_doctor(CLI::App& app, Context& ctx, const CommandFilter& wanted);
void register_live(CLI::App& app, Context& ctx, const CommandFilter& wanted);
void register_watching(CLI::App& app, Context& ctx, const CommandFilter& wanted);
void register_top(CLI::App& app, Context& ctx, const CommandFilter& wanted);

} // namespace vell
