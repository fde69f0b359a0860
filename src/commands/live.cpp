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
#include "psyche/runtime.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace vell {

struct CommuneArgs {
  std::optional<std::string> self_id;
};

struct SignoffArgs {
  std::vector<std::string> operands; // [SELF_ID] [true|false]
};

struct DownloadArgs {
  std::optional<std::string> self_id;
  bool project = false;
};

struct EchoCommuneArgs {
  std::optional<std::string> self_id;
  std::string note;
};

struct PsycheRunArgs {
  std::string self;
  std::int64_t period = 900;
  std::optional<std::string> agent;
  std::int64_t agent_timeout = 600;
  std::int64_t self_grace = 120;
};

struct SchedulePulseArgs {
  std::optional<std::string> self_id;
  std::optional<std::string> in;
  std::optional<std::int64_t> at;
};

namespace {

Perch require_psyche(Store& store, const std::string& self) {
  std::string psyche_id = self + "-psyche";
  if (auto problem = id_problem(psyche_id)) {
    throw Error(k_exit_usage, "the Psyche perch id '" + psyche_id + "' " + *problem);
  }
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
  Perch psyche = require_psyche(store, self);
  std::string body = read_body();
  std::string event = commune_event(self, os::utc_now_iso(), body) + "\n";
  auto delivery = deliver_message(ctx, psyche, self, event, Deferred::no);
  report_delivery(ctx, "SENT:", "commune", "commune", delivery);
  return k_exit_ok;
}

int run_signoff(Context& ctx, const SignoffArgs& args) {
  auto is_flag = [](const std::string& s) { return s == "true" || s == "false"; };
  std::optional<std::string> self_id;
  const auto& ops = args.operands;
  // "signoff true" is the legacy form: the flag alone, the perch resolved.
  if (!ops.empty() && !is_flag(ops[0])) {
    self_id = ops[0];
  }
  std::size_t flag_at = self_id ? 1 : 0;
  if (ops.size() > flag_at + 1 || (ops.size() == flag_at + 1 && !is_flag(ops[flag_at]))) {
    throw Error(k_exit_usage, "live signoff: expected [SELF_ID] [true|false]",
                {"Run 'vell live signoff --help' to see how to call it."});
  }
  Store& store = ctx.store();
  std::string self = resolve_own_id(store, self_id, "name yourself: vell live signoff YOUR_PERCH_ID");
  Perch psyche = require_psyche(store, self);
  auto delivery = deliver_message(ctx, psyche, self, "INIT_SIGNOFF\n", Deferred::no);
  report_delivery(ctx, "SENT:", "signoff", "INIT_SIGNOFF", delivery);
  return k_exit_ok;
}

int run_psyche_run(Context& ctx, const PsycheRunArgs& args) {
  psyche::RunOptions options;
  options.self = args.self;
  options.period_s = args.period;
  options.agent_timeout_s = args.agent_timeout;
  options.self_grace_s = args.self_grace;
  if (args.agent && !args.agent->empty()) {
    options.agent = *args.agent;
  } else if (auto from_env = os::get_env("VELL_PSYCHE_AGENT"); from_env && !from_env->empty()) {
    options.agent = *from_env;
  } else {
    throw Error(k_exit_usage, "live psyche-run: no agent command to run",
                {"name one with --agent COMMAND or the environment variable VELL_PSYCHE_AGENT; "
                 "plugin/qrd/README.md says what the command is given"});
  }
  return psyche::run_psyche(ctx.store(), options);
}

// Seconds in DURATION: a number of seconds, or a number with s, m or h.
std::int64_t parse_duration(const std::string& text) {
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  std::string_view unit(p, static_cast<std::size_t>(text.data() + text.size() - p));
  std::int64_t scale = unit.empty() || unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
  if (ec != std::errc{} || p == text.data() || value < 0 || scale == 0 || value > 100LL * 365 * 86400 / scale) {
    throw Error(k_exit_usage, "live schedule-pulse: '" + printable(text) + "' is not a duration",
                {"give seconds, or a number with s, m or h: 90, 90s, 15m, 2h"});
  }
  return value * scale;
}

int run_schedule_pulse(Context& ctx, const SchedulePulseArgs& args) {
  if (args.in.has_value() == args.at.has_value()) {
    throw Error(k_exit_usage, "live schedule-pulse: give exactly one of --in DURATION and --at EPOCH",
                {"Run 'vell live schedule-pulse --help' to see how to call it."});
  }
  std::int64_t epoch = args.at ? *args.at : os::unix_now() + parse_duration(*args.in);
  if (epoch < 0) {
    throw Error(k_exit_usage, "live schedule-pulse: --at takes a Unix time in seconds, not a negative number");
  }
  Store& store = ctx.store();
  std::string self =
      resolve_own_id(store, args.self_id, "name yourself: vell live schedule-pulse YOUR_PERCH_ID --in 15m < message");
  Perch psyche = require_psyche(store, self);
  std::string message = read_body();
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  std::string request =
      "SCHEDULE_PULSE (" + os::utc_now_iso() + "): " + std::to_string(epoch) + " -- " + message + "\n";
  auto delivery = deliver_message(ctx, psyche, self, request, Deferred::no);
  report_delivery(ctx, "SENT:", "schedule_pulse", "schedule-pulse for " + os::utc_iso(epoch), delivery,
                  {{"pulse_at", os::utc_iso(epoch)}});
  return k_exit_ok;
}

int run_echo_commune(Context& ctx, const EchoCommuneArgs& args) {
  const std::pair<const char*, EchoNote> notes[] = {
      {"clear", EchoNote::clear}, {"compact", EchoNote::compact}, {"orphan-teardown", EchoNote::orphan_teardown}};
  const auto* note =
      std::find_if(std::begin(notes), std::end(notes), [&](const auto& n) { return args.note == n.first; });
  if (note == std::end(notes)) {
    throw Error(k_exit_usage, "live echo-commune: --note takes clear, compact or orphan-teardown, not '" +
                                  printable(args.note) + "'");
  }
  Store& store = ctx.store();
  std::string self =
      resolve_own_id(store, args.self_id, "name yourself: vell live echo-commune YOUR_PERCH_ID --note clear < brief");
  Perch psyche = require_psyche(store, self);
  std::string body = read_body();
  std::string event = echo_commune_event(psyche.id, os::utc_now_iso(), note->second, body) + "\n";
  auto delivery = deliver_message(ctx, psyche, psyche.id, event, Deferred::no);
  report_delivery(ctx, "SENT:", "echo_commune", "echo commune, " + args.note, delivery, {{"note", args.note}});
  return k_exit_ok;
}

// The project file of SELF's current project.
std::string project_context_path(Store& store, const std::string& self) {
  Perch perch = store.require(self);
  auto record = read_record(perch);
  const PerchRecord* rec = record.get();
  if (rec == nullptr) {
    throw Error(record.status == RecordStatus::unreadable ? k_exit_system : k_exit_not_found,
                "cannot tell the project of '" + self + "': " + record.problem);
  }
  auto dir = project_directory(rec->cwd);
  if (!dir) {
    throw Error(k_exit_not_found,
                "no project resolves for '" + self + "' (its record's cwd is '" + printable(rec->cwd) + "')");
  }
  auto name = known_project_name(store, *dir);
  if (!name) {
    throw Error(k_exit_not_found, "no saved project context for '" + self + "' in " + *dir + " yet");
  }
  return project_file(store, *name, self);
}

int run_download(Context& ctx, const DownloadArgs& args) {
  Store& store = ctx.store();
  std::string self = resolve_own_id(store, args.self_id, "name yourself: vell live psyche-download YOUR_PERCH_ID");
  std::string path = args.project ? project_context_path(store, self) : store.agent_dir(self) + "/live_context.md";
  auto text = os::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      throw Error(k_exit_not_found, "no saved Psyche context for '" + self + "' yet (" + path + " does not exist)");
    }
    throw_system("read", path, text.error());
  }
  if (auto ec = os::write_stdout(*text)) {
    throw Error(k_exit_system, "cannot write to standard output: " + ec.message());
  }
  return k_exit_ok;
}

} // namespace

void register_live(CLI::App& app, Context& ctx, const CommandFilter& wanted) {
  if (!wanted("live")) {
    return;
  }
  auto* live = app.add_subcommand("live", "Talk to your Psyche, the companion agent that keeps your context.");
  live->require_subcommand(1);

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
  download->callback([&ctx, download_args] { ctx.exit_code = run_download(ctx, *download_args); });

  auto echo_args = std::make_shared<EchoCommuneArgs>();
  auto* echo = live->add_subcommand("echo-commune", "File an echo commune for your Psyche (brief on standard input).");
  echo->footer(
      "Delivers <EVENT type=\"echo_commune\" from=\"SELF-psyche\" timestamp=\"...\" note=\"NOTE\">BRIEF</EVENT>\n"
      "to the perch SELF-psyche, the brief encoded as a commune's. NOTE says why: clear, compact or\n"
      "orphan-teardown. No Psyche perch: exit 1. Without SELF_ID, the perch of VELL_SESSION_ID.");
  echo->add_option("self_id", echo_args->self_id, "your own perch id");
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
  run->add_option("--period", run_args->period, "seconds between pulse triggers (default 900)")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{7} * 86400));
  run->add_option("--agent", run_args->agent, "the agent command, run by /bin/sh -c (default: $VELL_PSYCHE_AGENT)");
  run->add_option("--agent-timeout", run_args->agent_timeout, "seconds one invocation may take (default 600)")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{86400}));
  run->add_option("--self-grace", run_args->self_grace,
                  "seconds SELF may be gone before the Psyche signs off (default 120)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{86400}));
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
}

} // namespace vell
