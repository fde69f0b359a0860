// live commune / signoff / psyche-download / schedule-pulse / psyche-run: an agent's Psyche.
//
// The Psyche of perch SELF listens on the perch "SELF-psyche"; what it saves
// of SELF's context lives in ROOT/agents/SELF/live_context.md.
#include "commands/common.hpp"
#include "core/error.hpp"
#include "core/event.hpp"
#include "core/identity.hpp"
#include "core/ids.hpp"
#include "core/inbox.hpp"
#include "core/lifecycle.hpp"
#include "core/project.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/io.hpp"
#include "os/process.hpp"
#include "psyche/dead_letters.hpp"
#include "psyche/pulses.hpp"
#include "psyche/runtime.hpp"
#include "psyche/status.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace vell {

namespace {

// Without self_id, resolve_own_id finds the perch, which the footer says is the one of
// VELL_SESSION_ID.
struct CommuneArgs {
  std::optional<std::string> self_id;
};

struct SignoffArgs {
  // Taken raw because SELF_ID and the legacy flag share positions; run_signoff tells them apart.
  std::vector<std::string> operands; // [SELF_ID] [true|false]
};

struct DownloadArgs {
  std::optional<std::string> self_id;
  // Set by --project: read the context of SELF's current project instead of the cross-project one.
  bool project = false;
};

struct EchoCommuneArgs {
  std::optional<std::string> self_id;
  std::string note;
};

// Defaults in seconds. register_live bounds each by a CLI::Range, for example period from 1 to 7
// days.
struct PsycheRunArgs {
  std::string self;
  std::int64_t period = 900;
  std::optional<std::string> agent;
  std::int64_t agent_timeout = 600;
  std::int64_t self_grace = 120;
  std::int64_t stop_grace = 30;
  std::string log;
};

struct StatusArgs {
  std::optional<std::string> self_id;
};

struct DeadLetterArgs {
  std::optional<std::string> self_id;
  // Set by the dead-letter callback only to one of these three words.
  std::string action; // list, retry, drop
  std::optional<std::string> name;
};

struct SchedulePulseArgs {
  std::optional<std::string> self_id;
  // --in and --at are exclusive; run_schedule_pulse refuses both and neither.
  std::optional<std::string> in;
  std::optional<std::int64_t> at;
};

// Returns the perch named SELF plus "-psyche". It throws a usage error when that id is invalid,
// and not-found with a hint when no such perch exists.
Perch require_psyche(Store& store, const std::string& self) {
  std::string psyche_id = self + "-psyche";
  // Appending the suffix can make a valid SELF id invalid, so the derived id is checked on its
  // own.
  if (auto problem = id_problem(psyche_id)) {
    throw Error(k_exit_usage, "the Psyche perch id '" + psyche_id + "' " + *problem);
  }
  // A store without a root is reported the same way as a missing Psyche perch.
  auto psyche = store.exists() ? store.find(psyche_id) : std::nullopt;
  if (!psyche) {
    throw Error(k_exit_not_found, "no Psyche perch '" + psyche_id + "' for '" + self + "'; nothing was sent",
                {"start " + self + "'s Psyche first; it listens on the perch " + psyche_id});
  }
  return *psyche;
}

int run_commune(Context& ctx, const CommuneArgs& args) {
  Store& store = ctx.store();
  std::string self = resolve_own_id(store, args.self_id, "name yourself: vell live commune YOUR_PERCH_ID < message");
  // The Psyche is required before the body is read, so a missing Psyche fails before standard
  // input is consumed.
  Perch psyche = require_psyche(store, self);
  std::string body = read_body();
  // commune_event puts the body on one line; the newline added here ends the event in the inbox.
  std::string event = commune_event(self, os::utc_now_iso(), body) + "\n";
  auto delivery = deliver_message(ctx, psyche, self, event, Deferred::no, "commune");
  report_delivery(ctx, "SENT:", "commune", "commune", delivery);
  return k_exit_ok;
}

int run_signoff(Context& ctx, const SignoffArgs& args) {
  // "true" and "false" are the only words taken as the legacy flag.
  auto is_flag = [](const std::string& s) { return s == "true" || s == "false"; };
  std::optional<std::string> self_id;
  const auto& ops = args.operands;
  // "signoff true" is the legacy form: the flag alone, the perch resolved.
  if (!ops.empty() && !is_flag(ops[0])) {
    self_id = ops[0];
  }
  std::size_t flag_at = self_id ? 1 : 0;
  // Traced: [] and ["true"] pass; ["alice","true"] passes with SELF alice. ["alice","bob"] fails
  // because its second word is no flag, and ["alice","true","x"] fails for size.
  if (ops.size() > flag_at + 1 || (ops.size() == flag_at + 1 && !is_flag(ops[flag_at]))) {
    throw Error(k_exit_usage, "expected [SELF_ID] [true|false]",
                {"Run 'vell live signoff --help' to see how to call it."})
        .in_command("live signoff");
  }
  Store& store = ctx.store();
  std::string self = resolve_own_id(store, self_id, "name yourself: vell live signoff YOUR_PERCH_ID");
  Perch psyche = require_psyche(store, self);
  // A signoff left waiting would end the next run after its first input.
  if (!listener_running(psyche)) {
    throw Error(k_exit_not_found, "no Psyche runs for '" + self + "'; nothing was sent, nothing to sign off from",
                {"a context saved earlier can still be read with 'vell live psyche-download " + self + "'"});
  }
  // The body is the fixed word INIT_SIGNOFF, and standard input is not read.
  auto delivery = deliver_message(ctx, psyche, self, "INIT_SIGNOFF\n", Deferred::no, "signoff");
  report_delivery(ctx, "SENT:", "signoff", "INIT_SIGNOFF", delivery);
  return k_exit_ok;
}

int run_psyche_run(Context& ctx, const PsycheRunArgs& args) {
  psyche::RunOptions options;
  options.self = args.self;
  options.period_s = args.period;
  options.agent_timeout_s = args.agent_timeout;
  options.self_grace_s = args.self_grace;
  options.stop_grace_s = args.stop_grace;
  options.log_file = args.log;
  // An empty --agent falls through to the environment variable. An empty VELL_PSYCHE_AGENT counts
  // as unset, and with neither the run is refused before the store is touched.
  if (args.agent && !args.agent->empty()) {
    options.agent = *args.agent;
  } else if (auto from_env = os::get_env("VELL_PSYCHE_AGENT"); from_env && !from_env->empty()) {
    options.agent = *from_env;
  } else {
    throw Error(k_exit_usage, "no agent command to run",
                {"name one with --agent COMMAND or the environment variable VELL_PSYCHE_AGENT; "
                 "plugin/qrd/README.md says what the command is given"})
        .in_command("live psyche-run");
  }
  // The runtime's return value is the command's exit code.
  return psyche::run_psyche(ctx.store(), options);
}

// Seconds in DURATION: a number of seconds, or a number with s, m or h.
std::int64_t parse_duration(const std::string& text) {
  std::int64_t value = 0;
  // from_chars reads a leading signed number and leaves p at the first character after it; the
  // rest is the unit. For "15m" that gives value 15 and unit "m", so scale 60 and 900 seconds.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  std::string_view unit(p, static_cast<std::size_t>(text.data() + text.size() - p));
  // Any other unit gives scale 0, which the check below refuses. For "1.5h" the unit is ".5h".
  std::int64_t scale = unit.empty() || unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
  // Refused: no digits (empty text or "h"), a negative value, an unknown unit, and anything past
  // 100 years. For hours that bound is 876000h, which also keeps value * scale from overflowing.
  if (ec != std::errc{} || p == text.data() || value < 0 || scale == 0 || value > 100LL * 365 * 86400 / scale) {
    throw Error(k_exit_usage, "'" + printable(text) + "' is not a duration",
                {"give seconds, or a number with s, m or h: 90, 90s, 15m, 2h"})
        .in_command("live schedule-pulse");
  }
  return value * scale;
}

int run_schedule_pulse(Context& ctx, const SchedulePulseArgs& args) {
  // Equal presence means both or neither was given.
  if (args.in.has_value() == args.at.has_value()) {
    throw Error(k_exit_usage, "give exactly one of --in DURATION and --at EPOCH",
                {"Run 'vell live schedule-pulse --help' to see how to call it."})
        .in_command("live schedule-pulse");
  }
  // --in counts from now; --at is taken as an absolute time.
  std::int64_t epoch = args.at ? *args.at : os::unix_now() + parse_duration(*args.in);
  // parse_duration never returns a negative, so this only catches a negative --at.
  if (epoch < 0) {
    throw Error(k_exit_usage, "--at takes a Unix time in seconds, not a negative number")
        .in_command("live schedule-pulse");
  }
  Store& store = ctx.store();
  std::string self =
      resolve_own_id(store, args.self_id, "name yourself: vell live schedule-pulse YOUR_PERCH_ID --in 15m < message");
  Perch psyche = require_psyche(store, self);
  std::string message = read_body();
  // Trailing line ends are dropped so the request's own newline ends it; line ends inside the
  // message are kept.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  // A message of only spaces, tabs or line ends is refused; read_body has already refused an empty
  // one.
  if (message.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw Error(
        k_exit_usage, "the reminder is blank; nothing was sent",
        {"give the reminder on standard input: echo 'look at the build' | vell live schedule-pulse SELF --in 15m"})
        .in_command("live schedule-pulse");
  }
  // With --in 15m the number is the current Unix time plus 900. The message follows " -- " as
  // given.
  std::string request =
      "SCHEDULE_PULSE (" + os::utc_now_iso() + "): " + std::to_string(epoch) + " -- " + message + "\n";
  auto delivery = deliver_message(ctx, psyche, self, request, Deferred::no, "schedule_pulse");
  // Adds pulse_at to the --json document, beside the delivery's keys.
  report_delivery(ctx, "SENT:", "schedule_pulse", "schedule-pulse for " + os::utc_iso(epoch), delivery,
                  {{"pulse_at", os::utc_iso(epoch)}});
  return k_exit_ok;
}

int run_echo_commune(Context& ctx, const EchoCommuneArgs& args) {
  // The words --note accepts, each with its EchoNote. A word not in this table is refused below.
  const std::pair<const char*, EchoNote> notes[] = {
      {"clear", EchoNote::clear}, {"compact", EchoNote::compact}, {"orphan-teardown", EchoNote::orphan_teardown}};
  const auto* note =
      std::find_if(std::begin(notes), std::end(notes), [&](const auto& n) { return args.note == n.first; });
  if (note == std::end(notes)) {
    throw Error(k_exit_usage, "--note takes clear, compact or orphan-teardown, not '" + printable(args.note) + "'")
        .in_command("live echo-commune");
  }
  Store& store = ctx.store();
  std::string self =
      resolve_own_id(store, args.self_id, "name yourself: vell live echo-commune YOUR_PERCH_ID --note clear < brief");
  Perch psyche = require_psyche(store, self);
  std::string body = read_body();
  std::string event = echo_commune_event(psyche.id, os::utc_now_iso(), note->second, body) + "\n";
  // The sender is the Psyche's own perch, not SELF, matching the event's from attribute.
  auto delivery = deliver_message(ctx, psyche, psyche.id, event, Deferred::no, "echo_commune");
  report_delivery(ctx, "SENT:", "echo_commune", "echo commune, " + args.note, delivery, {{"note", args.note}});
  return k_exit_ok;
}

// The project file of SELF's current project.
std::string project_context_path(Store& store, const std::string& self) {
  Perch perch = store.require(self);
  auto record = read_record(perch);
  const PerchRecord* rec = record.get();
  // A record that cannot be read is a system error. A record that is absent or otherwise unusable
  // is not-found, with the record's problem in the message.
  if (rec == nullptr) {
    throw Error(record.status == RecordStatus::unreadable ? k_exit_system : k_exit_not_found,
                "cannot tell the project of '" + self + "': " + record.problem);
  }
  // The project is found from the working directory the record keeps.
  auto dir = project_directory(rec->cwd);
  if (!dir) {
    throw Error(k_exit_not_found,
                "no project resolves for '" + self + "' (its record's cwd is '" + printable(rec->cwd) + "')");
  }
  // A project directory that has no known name has no saved context yet.
  auto name = known_project_name(store, *dir);
  if (!name) {
    throw Error(k_exit_not_found, "no saved project context for '" + self + "' in " + *dir + " yet");
  }
  return project_file(store, *name, self);
}

int run_download(Context& ctx, const DownloadArgs& args) {
  Store& store = ctx.store();
  std::string self = resolve_own_id(store, args.self_id, "name yourself: vell live psyche-download YOUR_PERCH_ID");
  // Without --project the path is ROOT/agents/SELF/live_context.md.
  std::string path = args.project ? project_context_path(store, self) : store.agent_dir(self) + "/live_context.md";
  auto text = os::read_file(path);
  if (!text) {
    // Only a missing file is not-found; any other read error goes to throw_system.
    if (text.error() == std::errc::no_such_file_or_directory) {
      throw Error(k_exit_not_found, "no saved Psyche context for '" + self + "' yet (" + path + " does not exist)");
    }
    throw_system("read", path, text.error());
  }
  // The text goes out raw; psyche-download registers no --json flag, so no document is made.
  if (auto ec = os::write_stdout(*text)) {
    throw Error(k_exit_system, "cannot write to standard output: " + ec.message());
  }
  return k_exit_ok;
}

using Json = nlohmann::ordered_json;

// Like or_null in documents.cpp, but for strings only.
Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// `vell live status`: what a Psyche's run says of itself, with what lies on
// disk beside it. Exit 1 when no Psyche runs for SELF.
int run_status(Context& ctx, const StatusArgs& args) {
  Store& store = ctx.store();
  std::string self = resolve_own_id(store, args.self_id, "name yourself: vell live status YOUR_PERCH_ID");
  Perch psyche = require_psyche(store, self);
  std::optional<psyche::RunStatus> status;
  std::string status_file = psyche::status_path(psyche.dir);
  // A missing status file leaves status empty and is not an error; any other read error is thrown.
  if (auto text = os::read_file(status_file)) {
    status = psyche::parse_status(*text);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    throw_system("read", status_file, text.error());
  }
  bool listener = listener_running(psyche);
  bool running = false;
  // running needs both a listener on the perch and a live process for the pid the status file
  // names, checked with its recorded start when there is one.
  if (listener && status) {
    auto alive = os::process_alive(status->pid, status->pid_start ? std::optional(status->pid_start) : std::nullopt);
    if (!alive.ok()) {
      throw_system("tell whether the Psyche's run (pid " + std::to_string(status->pid) + ") runs via", "/proc",
                   alive.error());
    }
    running = *alive;
  }
  std::optional<std::uint64_t> other_listener;
  // The perch is held but not by the run the status names. The holder's pid comes from the record,
  // or 0 when the record cannot be read.
  if (listener && !running) {
    auto record = read_record(psyche);
    other_listener = record.get() != nullptr ? record.get()->pid : 0;
  }
  std::size_t waiting = count_pending(psyche);
  std::size_t unsaved = 0;
  // Only names parse_message_name accepts are counted. A missing unsaved directory counts 0.
  if (auto ec = os::for_each_name(psyche.dir + "/unsaved",
                                  [&](std::string_view name) { unsaved += parse_message_name(name) ? 1 : 0; });
      ec && ec != std::errc::no_such_file_or_directory) {
    throw_system("list", psyche.dir + "/unsaved", ec);
  }
  std::string agent_dir = store.agent_dir(self);
  // peek gives nullopt when the file cannot be read as a pulse book; that shows as
  // "scheduled_pulses_unreadable".
  auto pulses = psyche::PulseBook::peek(agent_dir + "/pulses.json");
  auto letters = psyche::list_dead_letters(agent_dir + "/dead-letter");
  // When the status names no save, the modification time of live_context.md stands in, if it is a
  // regular file.
  std::optional<std::string> last_save = status ? status->last_save : std::nullopt;
  if (!last_save) {
    auto info = os::file_info(agent_dir + "/live_context.md");
    if (info && info->kind == os::FileKind::regular) {
      last_save = os::utc_iso(info->mtime_s);
    }
  }
  // A default RunStatus lets the fields below be read when there is no status file.
  const psyche::RunStatus none;
  const psyche::RunStatus& st = status ? *status : none;
  // What a status file says is in hand is shown only for a live run. elapsed_s is whole seconds
  // since since_ms, floored at 0 if the clock went back.
  std::optional<psyche::RunStatus::InHand> in_hand = running ? st.in_hand : std::nullopt;
  std::int64_t elapsed_s = in_hand ? std::max<std::int64_t>(0, (os::unix_now_ms() - in_hand->since_ms) / 1000) : 0;

  if (ctx.json) {
    Json doc;
    doc["self"] = self;
    doc["psyche"] = psyche.id;
    doc["running"] = running;
    doc["pid"] = running ? Json(st.pid) : Json(nullptr);
    doc["since"] = running ? Json(st.started) : Json(nullptr);
    doc["other_listener_pid"] = other_listener ? Json(*other_listener) : Json(nullptr);
    doc["in_hand"] = nullptr;
    if (in_hand) {
      doc["in_hand"] = {{"kind", in_hand->kind},       {"sender", in_hand->sender},
                        {"since", in_hand->since},     {"elapsed_s", elapsed_s},
                        {"attempt", in_hand->attempt}, {"handed_again", in_hand->handed_again}};
    }
    doc["waiting"] = waiting;
    doc["unsaved"] = unsaved;
    doc["next_pulse"] = running ? optional_json(st.next_pulse) : Json(nullptr);
    // Always an array, even when the book is unreadable; the flag beside it tells those cases
    // apart.
    doc["scheduled_pulses"] = Json::array();
    if (pulses) {
      for (const auto& pulse : *pulses) {
        doc["scheduled_pulses"].push_back(
            {{"epoch", pulse.epoch}, {"at", os::utc_iso(pulse.epoch)}, {"message", pulse.message}});
      }
    }
    doc["scheduled_pulses_unreadable"] = !pulses.has_value();
    // letters are oldest first, so the newest is the last.
    doc["dead_letters"] = {{"count", letters.size()}, {"newest", nullptr}};
    if (!letters.empty()) {
      const auto& newest = letters.back();
      doc["dead_letters"]["newest"] = {
          {"name", newest.name}, {"sender", newest.sender}, {"filed", os::utc_iso(newest.filed_s)}};
    }
    doc["last_save"] = optional_json(last_save);
    doc["last_commit"] = optional_json(st.last_commit);
    doc["conversation"] = running ? optional_json(st.conversation) : Json(nullptr);
    doc["unwell"] = nullptr;
    if (running && st.unwell) {
      doc["unwell"] = {{"since", st.unwell->since}, {"next_try", st.unwell->next_try}};
    }
    doc["last_failure"] = nullptr;
    if (st.last_failure) {
      doc["last_failure"] = {
          {"at", st.last_failure->at}, {"input", st.last_failure->input}, {"why", st.last_failure->why}};
    }
    ctx.document = std::move(doc);
  } else {
    std::string text = self + "'s Psyche (" + psyche.id + "): ";
    if (running) {
      text += "running (pid " + std::to_string(st.pid) + ", since " + st.started + ")\n";
    } else if (other_listener) {
      text += "not running; its perch is held by another listener (pid " + std::to_string(*other_listener) + ")\n";
    } else {
      text += "not running\n";
    }
    auto line = [&](const std::string& name, const std::string& value) { text += "  " + name + ": " + value + "\n"; };
    if (running) {
      line("in hand", in_hand ? in_hand->kind + " from " + in_hand->sender + ", for " + std::to_string(elapsed_s) +
                                    " s (attempt " + std::to_string(in_hand->attempt) + ")" +
                                    (in_hand->handed_again ? ", handed again" : "")
                              : std::string("nothing"));
    }
    line("waiting", std::to_string(waiting) + " in the inbox" +
                        (unsaved > 0 ? "; " + std::to_string(unsaved) +
                                           " handled since the last save, kept until a save covers them"
                                     : std::string()));
    if (running && st.next_pulse) {
      line("next pulse", *st.next_pulse);
    }
    if (!pulses) {
      line("scheduled pulses", "the file cannot be read as one");
    } else if (pulses->empty()) {
      line("scheduled pulses", "none");
    } else {
      // The first pulse of the book is shown as the next.
      line("scheduled pulses", std::to_string(pulses->size()) + ", the next at " + os::utc_iso(pulses->front().epoch) +
                                   ": " + printable(pulses->front().message));
    }
    line("dead letters", letters.empty() ? std::string("none")
                                         : std::to_string(letters.size()) + ", the newest " + letters.back().name +
                                               " (from " + letters.back().sender + ")");
    line("last context save", last_save.value_or("none"));
    line("last history commit", st.last_commit.value_or("none"));
    if (running) {
      line("conversation", st.conversation.value_or("none yet"));
      if (st.unwell) {
        line("agent", "unwell since " + st.unwell->since + ", trying again at " + st.unwell->next_try);
      }
    }
    if (st.last_failure) {
      line("last failure", st.last_failure->at + ": " + st.last_failure->input + ": " + st.last_failure->why);
    }
    if (auto ec = os::write_stdout(text)) {
      throw Error(k_exit_system, "cannot write to standard output: " + ec.message());
    }
  }
  // The report above is written either way; only then does a run that is not going give
  // k_exit_not_found.
  if (!running) {
    say("vell live status: no Psyche runs for '" + self + "'");
    return k_exit_not_found;
  }
  return k_exit_ok;
}

// `vell live dead-letter [SELF] list|retry [NAME]|drop NAME`.
int run_dead_letter(Context& ctx, const DeadLetterArgs& args) {
  Store& store = ctx.store();
  std::string self = resolve_own_id(store, args.self_id, "name yourself: vell live dead-letter YOUR_PERCH_ID list");
  std::string dir = store.agent_dir(self) + "/dead-letter";
  // list needs no Psyche perch and reads the dead-letter directory directly.
  if (args.action == "list") {
    if (args.name) {
      throw Error(k_exit_usage, "list takes no NAME").in_command("live dead-letter");
    }
    auto letters = psyche::list_dead_letters(dir);
    if (ctx.json) {
      Json doc = Json::array();
      for (const auto& letter : letters) {
        doc.push_back({{"name", letter.name},
                       {"sender", letter.sender},
                       {"bytes", letter.bytes},
                       {"filed", os::utc_iso(letter.filed_s)},
                       {"preview", letter.preview}});
      }
      ctx.document = std::move(doc);
    } else {
      std::string text;
      for (const auto& letter : letters) {
        text += letter.name + "  from " + letter.sender + ", " + std::to_string(letter.bytes) + " bytes, filed " +
                os::utc_iso(letter.filed_s) + ": " + letter.preview + "\n";
      }
      if (auto ec = os::write_stdout(text)) {
        throw Error(k_exit_system, "cannot write to standard output: " + ec.message());
      }
      if (letters.empty()) {
        say("vell live dead-letter: no dead letters for '" + self + "'");
      }
    }
    return k_exit_ok;
  }
  // drop must name one letter; only retry may go without a NAME.
  if (args.action == "drop" && !args.name) {
    throw Error(k_exit_usage, "drop takes the NAME of one letter",
                {"'vell live dead-letter " + self + " list' names them"})
        .in_command("live dead-letter");
  }
  Json done = Json::array();
  if (args.action == "drop") {
    // Dropping needs no Psyche perch; retrying does.
    psyche::drop_dead_letter(dir, *args.name);
    say("DROPPED:" + *args.name);
    done.push_back(*args.name);
  } else {
    Perch psyche = require_psyche(store, self);
    std::vector<std::string> names;
    // Without NAME every letter is retried, in the order list_dead_letters gives.
    if (args.name) {
      names.push_back(*args.name);
    } else {
      for (const auto& letter : psyche::list_dead_letters(dir)) {
        names.push_back(letter.name);
      }
    }
    // Letters retried before one that throws stay retried, and their RETRIED lines were already
    // said.
    for (const auto& name : names) {
      psyche::retry_dead_letter(dir, name, psyche);
      say("RETRIED:" + name + " (back in " + psyche.id + "'s inbox, in its first place)");
      done.push_back(name);
    }
    if (names.empty()) {
      say("vell live dead-letter: no dead letters for '" + self + "'; nothing to retry");
    }
  }
  if (ctx.json) {
    // Set only on success: the action and the names it touched, an empty array when none.
    ctx.document = Json{{"action", args.action}, {"letters", std::move(done)}};
  }
  return k_exit_ok;
}

} // namespace

void register_live(CLI::App& app, Context& ctx, const CommandFilter& wanted) {
  if (!wanted("live")) {
    return;
  }
  auto* live = app.add_subcommand("live", "Talk to your Psyche, the companion agent that keeps your context.");
  // Exactly one of live's subcommands must be given.
  live->require_subcommand(1);

  // Each subcommand's arguments live in a shared_ptr captured by its callback, so they outlive
  // this function.
  auto commune_args = std::make_shared<CommuneArgs>();
  auto* commune = live->add_subcommand("commune", "Tell your Psyche what you are doing (body on standard input).");
  commune->footer("Delivers <EVENT type=\"commune\" from=\"SELF\" timestamp=\"...\">BODY</EVENT> to the perch\n"
                  "SELF-psyche, the body on one line (newlines as <br>; & < > \" as entities).\n"
                  "No Psyche perch: exit 1. Without SELF_ID, the perch of VELL_SESSION_ID.");
  commune->add_option("self_id", commune_args->self_id, "your own perch id");
  add_json_flag(commune, ctx);
  commune->callback([&ctx, commune_args] { ctx.exit_code = run_commune(ctx, *commune_args); });

  auto signoff_args = std::make_shared<SignoffArgs>();
  auto* signoff = live->add_subcommand("signoff", "Ask your Psyche to save your context and end (INIT_SIGNOFF).");
  signoff->footer("A first operand 'true' or 'false' is the legacy flag, accepted for compatibility\n"
                  "and otherwise ignored; it is never taken as a perch id.");
  signoff->add_option("operands", signoff_args->operands, "[SELF_ID] [true|false]");
  add_json_flag(signoff, ctx);
  signoff->callback([&ctx, signoff_args] { ctx.exit_code = run_signoff(ctx, *signoff_args); });

  auto download_args = std::make_shared<DownloadArgs>();
  auto* download = live->add_subcommand("psyche-download", "Print the context your Psyche saved for you.");
  download->footer("Prints ROOT/agents/SELF/live_context.md (the cross-project context) on standard output;\n"
                   "with --project, ROOT/projects/NAME/SELF.md of the project SELF works in now. None yet: exit 1.");
  download->add_flag("--project", download_args->project, "print the context of SELF's current project instead");
  download->add_option("self_id", download_args->self_id, "your own perch id");
  // psyche-download has no --json flag; it prints the saved file raw.
  download->callback([&ctx, download_args] { ctx.exit_code = run_download(ctx, *download_args); });

  auto echo_args = std::make_shared<EchoCommuneArgs>();
  auto* echo = live->add_subcommand("echo-commune", "File an echo commune for your Psyche (brief on standard input).");
  echo->footer(
      "Delivers <EVENT type=\"echo_commune\" from=\"SELF-psyche\" timestamp=\"...\" note=\"NOTE\">BRIEF</EVENT>\n"
      "to the perch SELF-psyche, the brief encoded as a commune's. NOTE says why: clear, compact or\n"
      "orphan-teardown. No Psyche perch: exit 1. Without SELF_ID, the perch of VELL_SESSION_ID.");
  echo->add_option("self_id", echo_args->self_id, "your own perch id");
  // --note is required, so its empty default never reaches the lookup.
  echo->add_option("--note", echo_args->note, "clear, compact or orphan-teardown")->required();
  add_json_flag(echo, ctx);
  echo->callback([&ctx, echo_args] { ctx.exit_code = run_echo_commune(ctx, *echo_args); });

  auto run_args = std::make_shared<PsycheRunArgs>();
  auto* run = live->add_subcommand("psyche-run", "Run SELF's Psyche in the foreground: the companion agent's loop.");
  run->footer("Claims the perch SELF-psyche and feeds the agent one input at a time: each message of\n"
              "that inbox in arrival order, PULSE_TRIGGER every --period seconds, INIT_SIGNOFF at the\n"
              "end. Delivers the [REPLY] (to the sender) and [NOTIFY] (to SELF) parts of each\n"
              "response, fires the pulses SELF scheduled, signs off when SELF has been gone for\n"
              "--self-grace seconds, and commits ROOT/agents/SELF/ to ROOT/history/SELF.git.\n"
              "A message leaves the inbox only once the agent handled it (exit 0); failures are\n"
              "retried with backoff, and after 5 the message goes to ROOT/agents/SELF/dead-letter/.\n"
              "Ends with exit 0 at signoff or on SIGTERM/SIGINT (unhandled input stays). Exit 1: no\n"
              "perch SELF; 2: no agent command; 4: SELF's Psyche already runs. The agent contract\n"
              "is in plugin/qrd/README.md.");
  run->add_option("self", run_args->self, "the perch id of the Self this Psyche accompanies")->required();
  // The ranges are checked by CLI11 at parse time, before run_psyche_run.
  run->add_option("--period", run_args->period, "seconds between pulse triggers (default 900)")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{7} * 86400));
  run->add_option("--agent", run_args->agent, "the agent command, run by /bin/sh -c (default: $VELL_PSYCHE_AGENT)");
  run->add_option("--agent-timeout", run_args->agent_timeout, "seconds one invocation may take (default 600)")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{86400}));
  run->add_option("--self-grace", run_args->self_grace,
                  "seconds SELF may be gone before the Psyche signs off (default 120)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{86400}));
  run->add_option("--stop-grace", run_args->stop_grace,
                  "seconds a stop signal leaves to finish the input in hand and save the context (default 30)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{3600}));
  run->add_option("--log", run_args->log, "append every log line to FILE too (made 0600)");
  run->callback([&ctx, run_args] { ctx.exit_code = run_psyche_run(ctx, *run_args); });

  auto pulse_args = std::make_shared<SchedulePulseArgs>();
  auto* pulse =
      live->add_subcommand("schedule-pulse", "Ask your Psyche for a timed reminder (message on standard input).");
  pulse->footer("Sends SCHEDULE_PULSE (NOW): EPOCH -- MESSAGE to SELF-psyche; at EPOCH the Psyche delivers\n"
                "PULSE (TIME): MESSAGE to SELF. DURATION is seconds, or a number with s, m or h.\n"
                "No Psyche perch: exit 1. Without SELF_ID, the perch of VELL_SESSION_ID.");
  pulse->add_option("self_id", pulse_args->self_id, "your own perch id");
  pulse->add_option("--in", pulse_args->in, "fire after DURATION (90, 90s, 15m, 2h)");
  pulse->add_option("--at", pulse_args->at, "fire at EPOCH (Unix time in seconds)");
  add_json_flag(pulse, ctx);
  pulse->callback([&ctx, pulse_args] { ctx.exit_code = run_schedule_pulse(ctx, *pulse_args); });

  auto status_args = std::make_shared<StatusArgs>();
  auto* status = live->add_subcommand("status", "Show how your Psyche's run is doing.");
  status->footer("Prints on standard output whether SELF's Psyche runs (pid, since when), the input in hand,\n"
                 "the inputs waiting, the next pulse, scheduled pulses, dead letters, the last context save\n"
                 "and history commit, the conversation id and the agent's last failure. Exit 1 when no\n"
                 "Psyche runs for SELF (what is known is printed all the same).");
  status->add_option("self_id", status_args->self_id, "your own perch id");
  add_json_flag(status, ctx);
  status->callback([&ctx, status_args] { ctx.exit_code = run_status(ctx, *status_args); });

  auto dead_args = std::make_shared<DeadLetterArgs>();
  auto dead_operands = std::make_shared<std::vector<std::string>>();
  auto* dead = live->add_subcommand("dead-letter", "List, retry or drop the inputs your Psyche could not handle.");
  dead->footer("  list          the dead letters in ROOT/agents/SELF/dead-letter/, oldest first\n"
               "  retry [NAME]  hands NAME (every letter without it) back to SELF-psyche's inbox, in its\n"
               "                original order\n"
               "  drop NAME     deletes NAME; nothing else deletes a dead letter\n"
               "Without SELF, the perch of VELL_SESSION_ID.");
  // All words are taken raw and sorted in the callback, because SELF is optional in front of the
  // action.
  dead->add_option("operands", *dead_operands, "[SELF] list|retry [NAME]|drop NAME")->required();
  add_json_flag(dead, ctx);
  dead->callback([&ctx, dead_args, dead_operands] {
    const auto& ops = *dead_operands;
    auto is_action = [](const std::string& word) { return word == "list" || word == "retry" || word == "drop"; };
    // at is 0 when the first word is an action, else 1. Traced: ["list"] gives at 0;
    // ["alice","retry","x"] gives at 1 and NAME x; ["alice"] fails because at equals the size;
    // ["retry","a","b"] fails for size.
    std::size_t at = !ops.empty() && is_action(ops[0]) ? 0 : 1;
    if (at >= ops.size() || !is_action(ops[at]) || ops.size() > at + 2) {
      throw Error(k_exit_usage, "expected [SELF] list|retry [NAME]|drop NAME",
                  {"Run 'vell live dead-letter --help' to see how to call it."})
          .in_command("live dead-letter");
    }
    if (at == 1) {
      dead_args->self_id = ops[0];
    }
    dead_args->action = ops[at];
    // A NAME given to list, or one missing for drop, passes here and is refused in
    // run_dead_letter.
    if (ops.size() == at + 2) {
      dead_args->name = ops[at + 1];
    }
    ctx.exit_code = run_dead_letter(ctx, *dead_args);
  });
}

} // namespace vell
