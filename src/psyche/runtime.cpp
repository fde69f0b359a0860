#include "psyche/runtime.hpp"

#include "core/error.hpp"
#include "core/event.hpp"
#include "core/ids.hpp"
#include "core/inbox.hpp"
#include "core/journal.hpp"
#include "core/lifecycle.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/io.hpp"
#include "os/lock.hpp"
#include "os/process.hpp"
#include "os/wake.hpp"
#include "psyche/agent.hpp"
#include "psyche/context.hpp"
#include "psyche/health.hpp"
#include "psyche/history.hpp"
#include "psyche/input.hpp"
#include "psyche/log.hpp"
#include "psyche/markers.hpp"
#include "psyche/prompt.hpp"
#include "psyche/pulses.hpp"
#include "psyche/status.hpp"
#include "psyche/unsaved.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>

namespace vell::psyche {
namespace {

constexpr std::int64_t k_self_check_ms = 2'000;
constexpr std::int64_t k_trouble_pause_ms = 1'000;
constexpr std::int64_t k_idle_wait_ms = 60'000;
// A conversation id longer than this, or with a byte that is not printable
// ASCII, is not passed on: it would end up on every later command line.
constexpr std::size_t k_max_conversation_id = 256;

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  return buf;
}

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// UTC now plus `ms` of the monotonic clock, as an ISO time.
std::string utc_in(std::int64_t ms) {
  return os::utc_iso((os::unix_now_ms() + std::max<std::int64_t>(0, ms) + 999) / 1000);
}

// An input's kind as the journal writes it: "echo_commune", "pulse_trigger".
std::string journal_kind(InputKind kind) {
  std::string name(kind_name(kind));
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

// Where the run keeps what it needs, all absolute.
struct Paths {
  std::string agent_dir;    // ROOT/agents/SELF
  std::string prompt;       // ROOT/agents/SELF/psyche-prompt.md
  std::string pulses;       // ROOT/agents/SELF/pulses.json
  std::string dead_letter;  // ROOT/agents/SELF/dead-letter
  std::string session;      // SELF-psyche/agent-session: the conversation id the agent wrote
  std::string summarizer;   // SELF-psyche/summarizer-session: the summarizer's, never resumed
  std::string agent_group;  // SELF-psyche/agent-group: the running agent's process group
  std::string last_commune; // SELF-psyche/last-commune: when Self last communed
  std::string status;       // SELF-psyche/psyche-run.json: what `vell live status` reads
};

// Which conversation an invocation belongs to.
enum class Conversation {
  main,       // the Psyche's own, resumed from one input to the next
  summarizer, // a fresh one that summarizes Self's work for an echo commune
};

// A message to give the agent, and where its file lies.
struct Input {
  Message message;
  std::string dir;           // the inbox, or the directory of unsaved inputs
  bool handed_again = false; // handled by an earlier run after its last save
  std::string key() const { return (handed_again ? "unsaved/" : "inbox/") + message.file; }
  std::string path() const { return dir + "/" + message.file; }
};

// What an input leaves behind once handled: kept until the next save (what
// the agent takes in), or gone (what the wrapper keeps elsewhere or acts on).
bool kept_until_saved(InputKind kind) {
  switch (kind) {
  case InputKind::commune:
  case InputKind::echo_commune:
  case InputKind::user_directive:
  case InputKind::message: return true;
  case InputKind::pulse_trigger:
  case InputKind::schedule_pulse: // kept in pulses.json before the agent saw it
  case InputKind::signoff:
  case InputKind::git_warning:
  case InputKind::summary_request: return false;
  }
  return false;
}

// The conversation id in the agent's session file (empty when there is
// none), or why it is not used.
struct ConversationRead {
  std::string id;
  std::string problem;
};

ConversationRead conversation_id(const std::string& path) {
  auto refused = [](std::string why) { return ConversationRead{{}, std::move(why)}; };
  auto info = os::file_info(path);
  if (!info) {
    return refused("cannot look at " + path + ": " + info.error().message());
  }
  if (info->kind == os::FileKind::missing) {
    return {};
  }
  // Not even read when it is far too large to be one.
  if (info->size > 4 * k_max_conversation_id) {
    return refused(path + " holds " + std::to_string(info->size) + " bytes, more than a conversation id (at most " +
                   std::to_string(k_max_conversation_id) + ")");
  }
  auto text = os::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return {};
    }
    return refused("cannot read " + path + ": " + text.error().message());
  }
  std::string id = trimmed(*text);
  if (id.size() > k_max_conversation_id) {
    return refused("the conversation id in " + path + " is " + std::to_string(id.size()) + " bytes long (at most " +
                   std::to_string(k_max_conversation_id) + ")");
  }
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    return refused("the conversation id in " + path + " holds a byte that is not printable");
  }
  return ConversationRead{id, {}};
}

class Runtime {
public:
  Runtime(const Store& store, const RunOptions& options, RunLog& log, os::Wakeup& wakeup, Perch psyche, Paths paths);
  int run();

private:
  bool iterate();
  std::int64_t next_wake_ms(std::int64_t now) const;
  std::vector<Input> pending_inputs();
  bool handle(const Input& input);
  bool summarize(const Input& input, const SummaryRequest& request);
  void pulse();
  AgentInput leading_blocks(bool always);
  std::vector<AgentInput> passive_blocks(bool handed_again) const;
  struct Invoked {
    AgentOutcome outcome;
    std::uint64_t number = 0; // of the main conversation's invocations
  };
  // `limits`: by default the agent's time limit, and the stop grace after a stop signal.
  Invoked invoke(const AgentInput& input, Conversation conversation = Conversation::main,
                 std::optional<AgentLimits> limits = std::nullopt);
  void after_invocation(const ContextKeeper::Snapshot& before, std::uint64_t number);
  std::size_t deliver(const std::string& response, const std::string& sender, const AgentInput& input);
  bool send(const std::string& target, const std::string& body, const std::string& what, std::string_view kind);
  bool failed(const Input& input, InputKind kind, const AgentOutcome& outcome);
  void judged_unwell(const Health::Verdict& verdict, const std::string& why);
  void succeeded();
  bool dead_letter(const Input& input);
  void leave(const Input& input, InputKind kind, std::uint64_t invocation);
  bool record_request(const Message& message, const std::string& body);
  void fire_due_pulses();
  void check_self();
  void commit(InputKind kind, const std::string& sender);
  void commit(const std::string& message);
  void note_commune(const std::string& body);
  std::string describe_transcript(const std::optional<std::string>& path) const;
  void final_save();
  void set_in_hand(const std::string& kind, const std::string& sender, int attempt, bool handed_again);
  // A line in the journal, at the Psyche's perch.
  void note(std::string_view event, const nlohmann::ordered_json& fields = nlohmann::ordered_json::object());
  void write_status();
  void finish();

  const Store& m_store;
  RunOptions m_options;
  RunLog& m_log;
  std::function<void(const std::string&)> m_log_sink;
  os::Wakeup& m_wakeup;
  Perch m_psyche;
  Paths m_paths;
  Parties m_parties;
  AgentSetup m_agent;
  History m_history;
  ContextKeeper m_context;
  PulseBook m_book;
  Health m_health;
  UnsavedInputs m_unsaved;
  RunStatus m_status;
  bool m_status_failed = false;
  bool m_session_warned = false;
  std::string m_resume;
  bool m_baseline_due = true;
  std::string m_last_commune;
  std::uint64_t m_invocations = 0;
  std::uint64_t m_pulses = 0;
  std::int64_t m_start_ms = 0;
  std::int64_t m_next_tick_ms = 0;
  bool m_pulse_due = false;
  std::optional<std::int64_t> m_self_gone_since;
  std::int64_t m_next_self_check_ms = 0;
  bool m_signoff_filed = false;
  bool m_done = false;
  std::string m_end = "stop signal"; // why the run ends, for the journal
  std::int64_t m_pause_until_ms = 0;
};

Runtime::Runtime(const Store& store, const RunOptions& options, RunLog& log, os::Wakeup& wakeup, Perch psyche,
                 Paths paths)
    : m_store(store), m_options(options), m_log(log), m_log_sink(log.sink()), m_wakeup(wakeup),
      m_psyche(std::move(psyche)), m_paths(std::move(paths)), m_parties{options.self, options.self + "-psyche"},
      m_history(store, options.self, m_log_sink), m_context(store, options.self, m_log_sink),
      m_book(m_paths.pulses, true), m_unsaved(m_psyche, store.durable(), m_log_sink) {
  m_agent.command = options.agent;
  m_agent.cwd = store.root();
  m_agent.timeout_s = static_cast<int>(options.agent_timeout_s);
  m_agent.env = agent_environment(store.root(), m_paths.prompt, m_paths.session, m_parties.self, m_parties.psyche);
  m_status.pid = os::self_pid();
  if (auto start = os::process_start_time(m_status.pid)) {
    m_status.pid_start = *start;
  }
  m_status.started = os::utc_now_iso();
  m_status.agent = options.agent;
  m_status.stop_grace_s = options.stop_grace_s;
  // What an earlier run knew and nothing else says: kept across runs.
  if (auto text = os::read_file(m_paths.status)) {
    if (auto earlier = parse_status(*text)) {
      m_status.last_save = earlier->last_save;
      m_status.last_commit = earlier->last_commit;
      m_status.last_failure = earlier->last_failure;
    }
  }
}

int Runtime::run() {
  if (auto aside = m_book.load()) {
    m_log("the scheduled pulses file could not be read as one; it is kept as " + *aside + " and the book starts empty");
  }
  m_unsaved.load();
  if (!m_history.available()) {
    // One warning waiting is enough: an earlier run's may still be pending.
    bool pending = false;
    for (const auto& message : pending_messages(m_psyche)) {
      if (message.sender == m_parties.psyche) {
        auto body = read_message_body(m_psyche, message);
        pending = pending || (body && classify(m_parties, message.sender, *body) == InputKind::git_warning);
      }
    }
    if (!pending) {
      send(m_parties.psyche, "WARNING: git is not installed\n", "the git warning", "notice");
    }
    m_log("git is not installed: the context is saved without history");
  }
  if (auto text = os::read_file(m_paths.last_commune)) {
    m_last_commune = trimmed(*text);
  }
  m_start_ms = os::monotonic_ms();
  m_next_tick_ms = m_start_ms + m_options.period_s * 1000;
  note("psyche_started", {{"self", m_parties.self},
                          {"pid", m_status.pid},
                          {"agent", m_options.agent},
                          {"period_s", m_options.period_s},
                          {"handed_again", m_unsaved.to_replay().size()}});
  write_status();
  while (!m_done) {
    if (m_wakeup.stop_requested()) {
      final_save();
      break;
    }
    bool busy = false;
    try {
      busy = iterate();
    } catch (const Error& e) {
      m_log(std::string(e.what()) + "; trying again in a moment");
      m_pause_until_ms = os::monotonic_ms() + k_trouble_pause_ms;
    }
    if (m_done) {
      break;
    }
    write_status();
    if (busy) {
      continue; // more may be pending: look again before waiting
    }
    std::int64_t now = os::monotonic_ms();
    std::int64_t wake = next_wake_ms(now);
    if (wake > now) {
      m_wakeup.wait(static_cast<int>(std::min<std::int64_t>(wake - now, k_idle_wait_ms)));
    }
  }
  finish();
  return k_exit_ok;
}

// Every message that could be given now, in the order they are due: those
// an earlier run handled after its last save first, then the inbox (only
// once a normal message is pending: a deferred one waits for it).
std::vector<Input> Runtime::pending_inputs() {
  std::vector<Input> inputs;
  for (auto& message : m_unsaved.to_replay()) {
    inputs.push_back(Input{std::move(message), m_unsaved.dir(), true});
  }
  auto messages = pending_messages(m_psyche);
  if (has_normal(messages)) {
    for (auto& message : messages) {
      inputs.push_back(Input{std::move(message), m_psyche.inbox(), false});
    }
  }
  return inputs;
}

// One pass: fire scheduled pulses, look after Self, then give the agent at
// most one input when one is due. True when the agent was given one.
bool Runtime::iterate() {
  fire_due_pulses();
  check_self();
  std::int64_t now = os::monotonic_ms();
  if (now < m_pause_until_ms) {
    return false;
  }
  if (now >= m_next_tick_ms) {
    // Ticks missed while an invocation ran make one pulse, not several.
    m_pulse_due = true;
    std::int64_t period = m_options.period_s * 1000;
    m_next_tick_ms = m_start_ms + ((now - m_start_ms) / period + 1) * period;
  }
  std::vector<std::string> candidates;
  std::string pulse_key = "pulse:" + std::to_string(m_pulses + 1);
  if (m_pulse_due && !m_health.retry_pending()) {
    candidates.push_back(pulse_key);
  }
  std::map<std::string, Input> by_key;
  for (auto& input : pending_inputs()) {
    candidates.push_back(input.key());
    by_key.emplace(input.key(), std::move(input));
  }
  auto chosen = m_health.choose(candidates, now);
  if (!chosen) {
    return false;
  }
  if (*chosen == pulse_key) {
    m_pulse_due = false;
    pulse();
    return true;
  }
  m_done = handle(by_key.at(*chosen));
  return true;
}

std::int64_t Runtime::next_wake_ms(std::int64_t now) const {
  std::int64_t wake = now + k_idle_wait_ms;
  auto sooner = [&](std::int64_t t) { wake = std::min(wake, t); };
  sooner(m_next_self_check_ms);
  if (m_pause_until_ms > now) {
    sooner(m_pause_until_ms);
  }
  // A wait of the health's that is over changes nothing until something
  // comes to try (an unwell agent with nothing waiting).
  auto health_wait = m_health.next_ms();
  if (health_wait && *health_wait > now) {
    sooner(*health_wait);
  }
  // A pulse that is due waits only for what the health waits for.
  if (!m_pulse_due) {
    sooner(m_next_tick_ms);
  } else if (!health_wait || *health_wait <= now) {
    sooner(now);
  }
  if (auto epoch = m_book.next_epoch()) {
    sooner(now + std::max<std::int64_t>(0, *epoch * 1000 - os::unix_now_ms()));
  }
  return wake;
}

// Gives the agent one message; true when the run ends with it (a signoff).
bool Runtime::handle(const Input& input) {
  const Message& message = input.message;
  auto read = os::read_file(input.path());
  if (!read) {
    if (read.error() != std::errc::no_such_file_or_directory) {
      throw_system("read", input.path(), read.error());
    }
    m_health.forget(input.key());
    if (input.handed_again) {
      m_unsaved.forget(message.file);
    }
    return false; // gone meanwhile
  }
  const std::string& body = *read;
  InputKind kind = classify(m_parties, message.sender, body);
  if (kind == InputKind::summary_request && !input.handed_again) {
    if (auto request = parse_summary_request(body)) {
      return summarize(input, *request);
    }
  }
  if (kind == InputKind::schedule_pulse && !input.handed_again && !record_request(message, body)) {
    AgentOutcome outcome;
    outcome.failure = "the scheduled pulse could not be recorded";
    return failed(input, kind, outcome);
  }
  set_in_hand(std::string(kind_name(kind)), message.sender, m_health.attempts(input.key()) + 1, input.handed_again);
  auto before = m_context.snapshot();
  AgentInput agent_input = leading_blocks(false);
  agent_input += compose_input(message.sender, body, passive_blocks(input.handed_again));
  auto [outcome, number] = invoke(agent_input);
  after_invocation(before, number);
  std::string what = "input " + std::string(kind_name(kind)) + " from " + message.sender +
                     (input.handed_again ? " (handed again)" : "");
  if (outcome.stopped) {
    m_log(what + " not handled: stopped; it stays " + (input.handed_again ? "kept" : "in the inbox"));
    return false;
  }
  if (!outcome.handled) {
    return failed(input, kind, outcome);
  }
  // The markers of a signoff are not delivered (the agent sends nothing
  // then), nor those for an input handed again (delivered the first time).
  std::size_t delivered =
      kind == InputKind::signoff || input.handed_again ? 0 : deliver(outcome.response, message.sender, agent_input);
  try {
    leave(input, kind, number);
  } catch (const Error& e) {
    // Handed again later: a repeat, never a loss.
    outcome.failure = std::string(e.what()) + " after it was handled";
    return failed(input, kind, outcome);
  }
  succeeded();
  m_baseline_due = false;
  if (kind == InputKind::commune) {
    note_commune(body);
  }
  m_log(what + ": handled in " + seconds_text(outcome.seconds) + ", " + std::to_string(delivered) +
        " marker(s) delivered");
  auto handled = message_fields(message.id, message.sender, m_parties.psyche, journal_kind(kind), body.size());
  handled["seconds"] = outcome.seconds;
  handled["markers_delivered"] = delivered;
  handled["handed_again"] = input.handed_again;
  note("input_handled", handled);
  commit(kind, message.sender);
  if (kind == InputKind::signoff) {
    m_log("signed off: the Psyche of " + m_parties.self + " ends");
    note("signoff", {{"from", message.sender}, {"id", message.id}});
    m_end = "signoff";
    return true;
  }
  return false;
}

// Where a handled input goes: kept until a save covers it, or removed.
void Runtime::leave(const Input& input, InputKind kind, std::uint64_t invocation) {
  if (input.handed_again) {
    m_unsaved.absorbed(input.message.file, invocation);
    return;
  }
  auto size = os::file_info(input.path());
  if (!kept_until_saved(kind) || !m_unsaved.keep(input.message, invocation)) {
    remove_message(m_psyche, input.message);
  }
  const Message& message = input.message;
  auto fields = message_fields(message.id, message.sender, m_parties.psyche,
                               message.deferred == Deferred::yes ? "deferred" : "normal", size.ok() ? size->size : 0);
  fields["seq"] = message.seq;
  fields["listener"] = "psyche-run";
  note("handed_out", fields);
}

void Runtime::pulse() {
  std::string key = "pulse:" + std::to_string(++m_pulses);
  std::int64_t started = os::monotonic_ms();
  // Never two pulses closer than one period, however long an input took.
  m_next_tick_ms = std::max(m_next_tick_ms, started + m_options.period_s * 1000);
  std::string trigger = "PULSE_TRIGGER (" + os::utc_now_iso() + ")";
  set_in_hand("pulse trigger", m_parties.psyche, 1, false);
  auto before = m_context.snapshot();
  AgentInput agent_input = leading_blocks(false);
  agent_input += compose_input(m_parties.psyche, trigger, passive_blocks(false));
  auto [outcome, number] = invoke(agent_input);
  after_invocation(before, number);
  if (outcome.stopped) {
    return;
  }
  if (!outcome.handled) {
    m_status.last_failure = RunStatus::Failure{os::utc_now_iso(), "pulse trigger", outcome.failure};
    auto verdict = m_health.failed(key, outcome.cannot_run ? FailureKind::cannot_run : FailureKind::input, started);
    if (verdict.next == Health::Next::unwell) {
      judged_unwell(verdict, outcome.failure);
      return;
    }
    m_health.forget(key); // a pulse is not tried again: the next one comes at its time
    m_log("input pulse trigger from " + m_parties.psyche + ": not handled in " + seconds_text(outcome.seconds) + ": " +
          outcome.failure + "; the next pulse comes at its time");
    return;
  }
  m_baseline_due = false;
  std::size_t delivered = deliver(outcome.response, m_parties.psyche, agent_input);
  note("pulse_fired", {{"seconds", outcome.seconds}, {"markers_delivered", delivered}});
  succeeded();
  m_log("input pulse trigger from " + m_parties.psyche + ": handled in " + seconds_text(outcome.seconds) + ", " +
        std::to_string(delivered) + " marker(s) delivered");
  commit(InputKind::pulse_trigger, m_parties.psyche);
}

// The baseline blocks go before the first input of a run, before every
// input after Self's project changed, and before every summarizer input
// (a fresh conversation each time).
AgentInput Runtime::leading_blocks(bool always) {
  if (m_context.refresh_project()) {
    m_baseline_due = true;
  }
  return always || m_baseline_due ? m_context.baseline_blocks() : AgentInput{};
}

std::vector<AgentInput> Runtime::passive_blocks(bool handed_again) const {
  std::vector<AgentInput> blocks;
  if (!m_book.pulses().empty()) {
    blocks.push_back(passive_block("OUTSTANDING_PULSES", m_book.outstanding_lines()));
  }
  if (handed_again) {
    blocks.push_back(passive_block(
        "HANDED_AGAIN", {"An earlier run of this Psyche handled this message but ended before its context was saved.",
                         "Take it in again; whatever your response marks for it is not delivered."}));
  }
  return blocks;
}

Runtime::Invoked Runtime::invoke(const AgentInput& input, Conversation conversation,
                                 std::optional<AgentLimits> limits) {
  AgentSetup setup = m_agent;
  bool main = conversation == Conversation::main;
  if (!main) {
    // A summarizer starts afresh and never touches the main conversation's id.
    if (auto ec = os::remove_file(m_paths.summarizer)) {
      m_log("cannot remove " + m_paths.summarizer + ": " + ec.message());
    }
    for (auto& entry : setup.env) {
      if (entry.rfind("PSYCHE_SESSION_FILE=", 0) == 0) {
        entry = "PSYCHE_SESSION_FILE=" + m_paths.summarizer;
      }
    }
  }
  setup.env.push_back("PSYCHE_RESUME=" + (main ? m_resume : std::string()));
  if (!limits) {
    limits = AgentLimits{};
    limits->stop_grace_ms = static_cast<int>(m_options.stop_grace_s * 1000);
  }
  write_status();
  Invoked invoked;
  invoked.number = main ? ++m_invocations : 0;
  invoked.outcome = invoke_agent(
      setup, input.text, m_wakeup, *limits,
      [&](std::uint64_t pgid, std::uint64_t start) {
        // Kept where a new run finds it, should this one be killed before
        // it can end the agent's group itself.
        std::string text = std::to_string(pgid) + " " + std::to_string(start) + "\n";
        if (auto ec = os::write_file_atomic(m_paths.agent_group, text, false)) {
          m_log("cannot note the agent's process group in " + m_paths.agent_group + ": " + ec.message());
        }
      },
      [&](std::string_view line) { m_log("agent: " + std::string(line)); });
  if (auto ec = os::remove_file(m_paths.agent_group)) {
    m_log("cannot remove " + m_paths.agent_group + ": " + ec.message());
  }
  m_status.in_hand.reset();
  if (!main) {
    return invoked;
  }
  auto read = conversation_id(m_paths.session);
  if (!read.problem.empty()) {
    if (!m_session_warned) {
      m_session_warned = true;
      m_log(read.problem + "; not used: the agent resumes " +
            (m_resume.empty() ? std::string("no conversation") : "conversation " + m_resume) + " (said once per run)");
    }
  } else if (!read.id.empty()) {
    m_resume = read.id;
    m_status.conversation = read.id;
  }
  return invoked;
}

// What follows every invocation of the main conversation: route what the
// agent saved, and once a save is on disk, let go of the inputs it covers.
void Runtime::after_invocation(const ContextKeeper::Snapshot& before, std::uint64_t number) {
  if (!m_context.route(before)) {
    return;
  }
  if (m_store.durable()) {
    if (auto ec = os::sync_file(m_context.live_file())) {
      m_log("cannot sync " + m_context.live_file() + ": " + ec.message() +
            "; the inputs it covers stay kept until the next save");
      return;
    }
  }
  m_status.last_save = os::utc_now_iso();
  std::size_t covered = m_unsaved.saved_during(number);
  if (covered > 0) {
    m_log("context saved: " + std::to_string(covered) + " input(s) taken in before it are no longer kept");
  }
  const auto& project = m_context.project();
  note("context_saved", {{"project", project ? nlohmann::ordered_json(project->name) : nlohmann::ordered_json(nullptr)},
                         {"covered", covered}});
}

std::size_t Runtime::deliver(const std::string& response, const std::string& sender, const AgentInput& input) {
  auto markers = parse_markers(response);
  for (const auto& problem : markers.problems) {
    m_log("response: " + problem);
  }
  std::size_t delivered = 0;
  for (const auto& marker : markers.pairs) {
    if (echoes_quoted(marker, input.quoted)) {
      m_log("response: [" + std::string(marker_name(marker.kind)) +
            "] only repeats what the input quoted; not delivered");
      continue;
    }
    switch (marker.kind) {
    case MarkerKind::reply: {
      // A reply to the Psyche's own input (a pulse trigger, the git warning)
      // is for Self; it never goes back into the Psyche's inbox.
      const std::string& target = sender == m_parties.psyche ? m_parties.self : sender;
      delivered += send(target, marker.body + "\n", "a reply", "reply") ? 1 : 0;
      break;
    }
    case MarkerKind::notify: delivered += send(m_parties.self, marker.body + "\n", "a notify", "notify") ? 1 : 0; break;
    case MarkerKind::commune: m_log("response: [COMMUNE] outside a summarizer invocation; ignored"); break;
    }
  }
  return delivered;
}

// Files `body` from the Psyche into `target`'s inbox; false (logged) when
// that cannot be done.
bool Runtime::send(const std::string& target, const std::string& body, const std::string& what, std::string_view kind) {
  try {
    auto perch = m_store.find(target);
    if (!perch) {
      m_log("cannot deliver " + what + " to " + target + ": it has no perch");
      return false;
    }
    auto filed = file_message(m_store, *perch, m_parties.psyche, body, Deferred::no, Filing{kind});
    if (filed.unsynced) {
      m_log("delivered " + what + " to " + target + ", but syncing its inbox failed: " + filed.unsynced.message());
    }
    return true;
  } catch (const Error& e) {
    m_log("cannot deliver " + what + " to " + target + ": " + e.what());
    return false;
  }
}

// Judges a failed invocation for `input`; true when the run ends with it
// (a signoff that the agent could not handle).
bool Runtime::failed(const Input& input, InputKind kind, const AgentOutcome& outcome) {
  std::string what = "input " + std::string(kind_name(kind)) + " from " + input.message.sender +
                     (input.handed_again ? " (handed again)" : "");
  m_status.last_failure = RunStatus::Failure{os::utc_now_iso(), what, outcome.failure};
  auto verdict = m_health.failed(input.key(), outcome.cannot_run ? FailureKind::cannot_run : FailureKind::input,
                                 os::monotonic_ms());
  auto failure = message_fields(input.message.id, input.message.sender, m_parties.psyche, journal_kind(kind), 0);
  failure.erase("bytes");
  failure["attempt"] = verdict.attempt;
  failure["why"] = outcome.failure;
  failure["next"] = verdict.next == Health::Next::retry  ? "retry"
                    : verdict.next == Health::Next::hold ? "held"
                                                         : "unwell";
  note("input_failed", failure);
  switch (verdict.next) {
  case Health::Next::retry: {
    auto wait = verdict.at_ms - os::monotonic_ms();
    m_log(what + ": not handled: " + outcome.failure + " (attempt " + std::to_string(verdict.attempt) + " of " +
          std::to_string(k_max_attempts) + "); trying again in " + std::to_string((wait + 999) / 1000) + " s");
    return false;
  }
  case Health::Next::hold:
    if (kind == InputKind::signoff) {
      // The last input: nothing later can show whose fault it was.
      m_log(what + ": not handled: " + outcome.failure + " (attempt " + std::to_string(verdict.attempt) + " of " +
            std::to_string(k_max_attempts) + "); kept aside as a dead letter");
      if (dead_letter(input)) {
        m_log("signed off without the agent's final save: the Psyche of " + m_parties.self + " ends");
        m_end = "signoff without a save";
        return true;
      }
      return false;
    }
    m_log(what + ": not handled: " + outcome.failure + " (attempt " + std::to_string(verdict.attempt) + " of " +
          std::to_string(k_max_attempts) + "); held: it becomes a dead letter once the agent handles another input");
    return false;
  case Health::Next::unwell: judged_unwell(verdict, what + ": " + outcome.failure); return false;
  }
  return false;
}

void Runtime::judged_unwell(const Health::Verdict& verdict, const std::string& why) {
  std::int64_t wait = verdict.at_ms - os::monotonic_ms();
  std::string again = std::to_string((wait + 999) / 1000) + " s";
  if (!m_status.unwell) {
    m_status.unwell = RunStatus::Unwell{os::utc_now_iso(), ""};
  }
  m_status.unwell->next_try = utc_in(wait);
  m_log("the agent fails whatever it is given (" + why + "); no input is charged or kept aside, trying again in " +
        again);
  if (verdict.newly_unwell) {
    note("agent_unwell", {{"why", why}});
    send(m_parties.self,
         "PSYCHE_UNWELL: your Psyche's agent fails whatever it is given (" + why +
             "). Every input stays in its inbox; it tries again in " + again +
             " and then less and less often, at most every 5 minutes. 'vell live status " + m_parties.self +
             "' shows how it goes.\n",
         "the notice that the agent is unwell", "notice");
  }
}

void Runtime::succeeded() {
  auto success = m_health.succeeded();
  if (success.recovered) {
    m_status.unwell.reset();
    m_log("the agent handles its input again");
    note("agent_recovered");
  }
  for (const auto& key : success.dead_letters) {
    // A held input: the agent handles others, so this one is at fault.
    auto slash = key.find('/');
    bool handed_again = key.compare(0, slash, "unsaved") == 0;
    auto message = parse_message_name(key.substr(slash + 1));
    if (message) {
      dead_letter(Input{*message, handed_again ? m_unsaved.dir() : m_psyche.inbox(), handed_again});
    }
  }
}

// Moves a message the agent could not handle to the dead letters, keeping it
// whole, and tells Self where it is. False (logged) when it stays where it is.
bool Runtime::dead_letter(const Input& input) {
  const Message& message = input.message;
  if (auto ec = os::make_dirs(m_paths.dead_letter, 0700)) {
    m_log("cannot create " + m_paths.dead_letter + ": " + ec.message() + "; the message stays where it is");
    return false;
  }
  std::string from = input.path();
  std::string kept = m_paths.dead_letter + "/" + message.file;
  for (int n = 2;; ++n) {
    auto ec = os::link_noreplace(from, kept);
    if (!ec) {
      break;
    }
    if (ec != std::errc::file_exists || n > 1000) {
      m_log("cannot keep " + from + " as a dead letter: " + ec.message() + "; it stays where it is");
      return false;
    }
    kept = m_paths.dead_letter + "/" + message.file + "~" + std::to_string(n);
  }
  if (auto ec = os::remove_file(from)) {
    m_log("kept " + kept + ", but cannot remove it from " + input.dir + ": " + ec.message());
    return false;
  }
  m_health.forget(input.key());
  if (input.handed_again) {
    m_unsaved.forget(message.file);
  }
  m_log("input from " + message.sender + " kept as a dead letter: " + kept);
  auto fields = message_fields(message.id, message.sender, m_parties.psyche, "normal", 0);
  fields.erase("bytes");
  fields["path"] = kept;
  note("dead_lettered", fields);
  send(m_parties.self,
       "DEAD_LETTER: your Psyche could not handle a message from " + message.sender + " after " +
           std::to_string(k_max_attempts) + " attempts; it is kept in " + kept + " ('vell live dead-letter " +
           m_parties.self + " retry' hands it back)\n",
       "the dead-letter notice", "notice");
  commit(InputKind::message, message.sender + " (dead letter)");
  return true;
}

// Keeps a schedule request before the agent sees it; false when it could
// not be kept. A malformed request is logged and still handed to the agent.
bool Runtime::record_request(const Message& message, const std::string& body) {
  auto request = parse_pulse_request(body);
  if (auto* problem = std::get_if<std::string>(&request)) {
    m_log("schedule request from " + message.sender + " is malformed (" + *problem + "); handed to the agent as it is");
    return true;
  }
  const auto& r = std::get<PulseRequest>(request);
  try {
    if (m_book.add(ScheduledPulse{r.epoch, r.message, r.timestamp, message.file})) {
      m_log("scheduled pulse for " + os::utc_iso(r.epoch) + " kept in " + m_book.path());
      note("pulse_scheduled", {{"at", os::utc_iso(r.epoch)}, {"from", message.sender}, {"id", message.id}});
    }
    return true;
  } catch (const Error& e) {
    m_log(e.what());
    return false;
  }
}

void Runtime::fire_due_pulses() {
  // One reading of the clock: the label never reads earlier than the time
  // the pulse was due.
  const std::int64_t now_s = os::unix_now();
  auto due = m_book.take_due(now_s);
  if (due.empty()) {
    return;
  }
  for (const auto& pulse : due) {
    if (send(m_parties.self, "PULSE (" + os::utc_iso(now_s) + "): " + pulse.message + "\n", "a scheduled pulse",
             "pulse")) {
      m_log("scheduled pulse for " + os::utc_iso(pulse.epoch) + " delivered to " + m_parties.self);
      note("scheduled_pulse_fired", {{"due", os::utc_iso(pulse.epoch)}, {"to", m_parties.self}});
    }
  }
  // Delivered first, then forgotten: a crash in between repeats a pulse,
  // never drops one.
  m_book.save();
  commit("scheduled pulse fired");
}

// Self is gone when its perch is, or when no listener holds it and its
// recorded holder positively does not run. Anything that cannot be read
// counts as alive.
void Runtime::check_self() {
  std::int64_t now = os::monotonic_ms();
  if (now < m_next_self_check_ms) {
    return;
  }
  m_next_self_check_ms = now + k_self_check_ms;
  bool gone = false;
  try {
    auto perch = m_store.find(m_parties.self);
    gone = !perch || holder_liveness(*perch, read_record(*perch)).life == Life::dead;
  } catch (const Error&) {
    gone = false;
  }
  if (!gone) {
    m_self_gone_since.reset();
    return;
  }
  if (!m_self_gone_since) {
    m_self_gone_since = now;
    m_log(m_parties.self + " seems gone; signing off in " + std::to_string(m_options.self_grace_s) +
          " s unless it comes back");
  }
  if (!m_signoff_filed && now - *m_self_gone_since >= m_options.self_grace_s * 1000) {
    if (send(m_parties.psyche, "INIT_SIGNOFF\n", "the signoff", "signoff")) {
      m_signoff_filed = true;
      m_log(m_parties.self + " is gone: signoff filed");
    }
  }
}

void Runtime::commit(InputKind kind, const std::string& sender) {
  commit(std::string(kind_name(kind)) + " from " + sender);
}

void Runtime::commit(const std::string& message) {
  if (m_history.commit(message, m_context.history_pathspecs())) {
    m_status.last_commit = os::utc_now_iso();
  }
}

// Remembers when Self last communed: the summarizer is told, and a later
// run knows it too.
void Runtime::note_commune(const std::string& body) {
  std::string when = os::utc_now_iso();
  if (auto event = split_event(body)) {
    if (auto stamp = event_attribute(event->attributes, "timestamp"); stamp && !stamp->empty()) {
      when = std::string(*stamp);
    }
  }
  m_last_commune = when;
  if (auto ec = os::write_file_atomic(m_paths.last_commune, when + "\n", false)) {
    m_log("cannot note the time of the last commune in " + m_paths.last_commune + ": " + ec.message());
  }
}

// How the summarizer is told of the transcript: its path as a JSON string
// and its size, or why there is none. It is never read here.
std::string Runtime::describe_transcript(const std::optional<std::string>& path) const {
  if (!path || path->empty()) {
    return "none (the session gave no transcript path)";
  }
  std::string quoted = nlohmann::json(*path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  bool control = std::any_of(path->begin(), path->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (path->front() != '/' || control) {
    return "none (" + quoted + " is not an absolute path)";
  }
  auto resolved = os::real_path(*path);
  if (!resolved) {
    return "none (" + quoted + ": " + resolved.error().message() + ")";
  }
  auto info = os::file_info(*resolved);
  if (!info || info->kind != os::FileKind::regular) {
    return "none (" + quoted + " is not a readable file)";
  }
  return quoted + " (" + std::to_string(info->size) + " bytes)";
}

// A summary request after Self's conversation was cleared or compacted: a
// fresh conversation of the agent summarizes Self's work since the last
// commune into [COMMUNE] ... [/COMMUNE], and that comes back to the Psyche
// as an echo commune. The summarizer saves nothing of its own.
bool Runtime::summarize(const Input& input, const SummaryRequest& request) {
  std::string note = request.note == EchoNote::compact ? "compact" : "clear";
  std::string body = "ECHO_COMMUNE_SUMMARY_REQUEST (" + os::utc_now_iso() + "): " + note + "\n" +
                     "transcript: " + describe_transcript(request.transcript_path) + "\n" +
                     "last commune: " + (m_last_commune.empty() ? "none" : m_last_commune) + "\n";
  set_in_hand("summary request", input.message.sender, m_health.attempts(input.key()) + 1, false);
  auto before = m_context.snapshot();
  AgentInput agent_input = leading_blocks(true);
  agent_input += compose_input(m_parties.psyche, body, passive_blocks(false));
  auto outcome = invoke(agent_input, Conversation::summarizer).outcome;
  m_context.restore(before);
  if (outcome.stopped) {
    return false;
  }
  if (!outcome.handled) {
    return failed(input, InputKind::summary_request, outcome);
  }
  auto markers = parse_markers(outcome.response);
  for (const auto& problem : markers.problems) {
    m_log("summarizer response: " + problem);
  }
  std::optional<std::string> summary;
  for (const auto& marker : markers.pairs) {
    if (marker.kind == MarkerKind::commune && !summary && !echoes_quoted(marker, agent_input.quoted)) {
      summary = marker.body;
    } else {
      m_log("summarizer response: [" + std::string(marker_name(marker.kind)) + "] ignored");
    }
  }
  if (summary) {
    send(m_parties.psyche, echo_commune_event(m_parties.psyche, os::utc_now_iso(), request.note, *summary) + "\n",
         "the echo commune", "echo_commune");
  } else {
    m_log("the summarizer gave no [COMMUNE]: no echo commune after the " + note);
  }
  try {
    remove_message(m_psyche, input.message);
  } catch (const Error& e) {
    AgentOutcome after = outcome;
    after.failure = std::string(e.what()) + " after it was handled";
    return failed(input, InputKind::summary_request, after);
  }
  succeeded();
  m_log("input summary request (" + note + ") from " + input.message.sender + ": handled in " +
        seconds_text(outcome.seconds) + ", " + (summary ? "echo commune filed" : "no echo commune"));
  commit(InputKind::summary_request, input.message.sender);
  return false;
}

// After a stop signal: the agent's last input, within what is left of the
// grace, makes it save what it took in since its last save (the signoff
// input: a save, no messages). Nothing it marks is delivered. Whatever is
// not covered by a save stays kept for the next run.
void Runtime::final_save() {
  std::size_t taken_in = m_unsaved.absorbed_count();
  std::string kept = std::to_string(m_unsaved.count()) + " input(s) not covered by a save stay kept in " +
                     m_unsaved.dir() + " and are handed to the next run first";
  if (taken_in == 0) {
    m_log("stop signal: nothing was taken in since the last save; ending" +
          (m_unsaved.count() > 0 ? "; " + kept : std::string()));
    return;
  }
  if (m_health.unwell()) {
    m_log("stop signal: the agent is unwell, so no last save is asked of it; " + kept);
    return;
  }
  std::int64_t now = os::monotonic_ms();
  std::int64_t deadline = m_wakeup.first_stop_ms() + m_options.stop_grace_s * 1000;
  if (deadline <= now) {
    m_log("stop signal: no time is left of the grace for a last save; " + kept);
    return;
  }
  m_log("stop signal: asking the agent to save what it took in since its last save (" + std::to_string(taken_in) +
        " input(s)) within " + seconds_text(static_cast<double>(deadline - now) / 1000.0));
  set_in_hand("signoff (stop)", m_parties.psyche, 1, false);
  auto before = m_context.snapshot();
  AgentInput agent_input = leading_blocks(false);
  agent_input += compose_input(m_parties.psyche, "INIT_SIGNOFF", passive_blocks(false));
  AgentLimits limits;
  limits.deadline_ms = deadline;
  limits.stops_before = m_wakeup.stop_count();
  limits.stop_grace_ms = 0; // another stop signal: at once
  auto [outcome, number] = invoke(agent_input, Conversation::main, limits);
  std::size_t before_count = m_unsaved.count();
  after_invocation(before, number);
  std::size_t covered = before_count - m_unsaved.count();
  if (!outcome.handled) {
    m_log("stop signal: the agent's last save did not finish (" + outcome.failure + "); " + kept);
  } else if (m_unsaved.absorbed_count() > 0) {
    m_log("stop signal: the agent did not save its context; " + kept);
  } else {
    m_log("stop signal: the agent saved its context (" + std::to_string(covered) +
          " input(s) covered, none of its markers delivered); ending");
    commit("context saved at a stop");
  }
}

void Runtime::note(std::string_view event, const nlohmann::ordered_json& fields) {
  journal(m_store).record(event, m_parties.psyche, fields);
}

void Runtime::set_in_hand(const std::string& kind, const std::string& sender, int attempt, bool handed_again) {
  std::int64_t now_ms = os::unix_now_ms();
  m_status.in_hand = RunStatus::InHand{kind, sender, os::utc_iso(now_ms / 1000), now_ms, attempt, handed_again};
}

void Runtime::write_status() {
  std::int64_t now = os::monotonic_ms();
  m_status.next_pulse = m_pulse_due ? utc_in(0) : utc_in(m_next_tick_ms - now);
  if (auto ec = os::write_file_atomic(m_paths.status, status_json(m_status), false)) {
    if (!m_status_failed) {
      m_log("cannot write the run's status to " + m_paths.status + " (" + ec.message() +
            "); 'vell live status' shows what it held before (said once)");
    }
    m_status_failed = true;
    return;
  }
  m_status_failed = false;
}

void Runtime::finish() {
  m_status.in_hand.reset();
  write_status();
  note("psyche_ended", {{"why", m_end}, {"unsaved", m_unsaved.count()}});
  try {
    clear_ready(m_psyche);
  } catch (const Error& e) {
    m_log(e.what());
  }
}

// Ends the agent group a killed run left, if any.
void end_leftover_agent(const Paths& paths, RunLog& log) {
  auto text = os::read_file(paths.agent_group);
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory) {
      throw_system("read", paths.agent_group, text.error());
    }
    return;
  }
  std::uint64_t pgid = 0;
  std::uint64_t start = 0;
  const char* end = text->data() + text->size();
  auto first = std::from_chars(text->data(), end, pgid);
  auto second = first.ec == std::errc{} && first.ptr != end && *first.ptr == ' '
                    ? std::from_chars(first.ptr + 1, end, start)
                    : std::from_chars_result{end, std::errc::invalid_argument};
  if (second.ec == std::errc{}) {
    auto ended = os::end_leftover_group(pgid, start);
    if (!ended) {
      throw_system("end the agent left running by an earlier run (process group " + std::to_string(pgid) + ") via",
                   "/proc", ended.error());
    }
    if (*ended > 0) {
      log("ended " + std::to_string(*ended) + " process(es) of the agent an earlier run left behind");
    }
  }
  if (auto ec = os::remove_file(paths.agent_group)) {
    throw_system("remove", paths.agent_group, ec);
  }
}

// Why the perch SELF-psyche cannot be claimed: a Psyche of SELF runs (its
// status names the holder), or some other listener holds it.
Error busy_error(const Perch& psyche, const std::string& self, const Paths& paths) {
  if (auto text = os::read_file(paths.status)) {
    if (auto status = parse_status(*text)) {
      auto alive = os::process_alive(status->pid, status->pid_start ? std::optional(status->pid_start) : std::nullopt);
      if (alive.ok() && *alive) {
        return Error(
            k_exit_busy,
            "the Psyche of '" + self + "' already runs (pid " + std::to_string(status->pid) + ", since " +
                status->started + "); not starting another",
            {"end it first with 'vell stop " + psyche.id + "', or see it with 'vell live status " + self + "'"});
      }
    }
  }
  std::string holder;
  auto record = read_record(psyche);
  if (const auto* rec = record.get()) {
    holder = " (pid " + std::to_string(rec->pid) + ")";
  }
  return Error(k_exit_busy,
               "the perch " + psyche.id + " is held by another listener" + holder +
                   ", not by a Psyche run; not starting the Psyche of '" + self + "'",
               {"end that listener first with 'vell stop " + psyche.id + "'"});
}

} // namespace

int run_psyche(const Store& given, const RunOptions& options) {
  require_valid_id("perch id", options.self);
  const std::string psyche_id = options.self + "-psyche";
  if (options.self.size() > 7 && options.self.compare(options.self.size() - 7, 7, "-psyche") == 0) {
    throw Error(
        k_exit_usage, "'" + options.self + "' is a Psyche's own perch; a Psyche accompanies an agent",
        {"run the Psyche of the agent itself: vell live psyche-run " + options.self.substr(0, options.self.size() - 7)})
        .in_command("live psyche-run");
  }
  if (auto problem = id_problem(psyche_id)) {
    throw Error(k_exit_usage, "the Psyche perch id '" + psyche_id + "' " + *problem,
                {"a Self's id may be at most 57 bytes long"});
  }
  // The agent runs in the state root and is told paths in it: all absolute.
  auto root = os::absolute_path(given.root());
  if (!root) {
    throw_system("find the working directory for", given.root(), root.error());
  }
  Store store(*root);
  if (!store.exists()) {
    store.require(options.self); // NO_PERCH
  }
  store.check_root();
  store.require(options.self);
  RunLog log(options.log_file);

  Paths paths;
  paths.agent_dir = store.agent_dir(options.self);
  paths.prompt = paths.agent_dir + "/psyche-prompt.md";
  paths.pulses = paths.agent_dir + "/pulses.json";
  paths.dead_letter = paths.agent_dir + "/dead-letter";

  // The agent must be one that can run before any input is spent on it.
  AgentSetup probe;
  probe.command = options.agent;
  probe.cwd = store.root();
  probe.env = agent_environment(store.root(), paths.prompt, "", options.self, psyche_id);
  if (auto problem = agent_problem(probe)) {
    throw Error(k_exit_usage, "the agent command cannot be run: " + *problem,
                {"give a command that /bin/sh can run with --agent COMMAND or VELL_PSYCHE_AGENT; "
                 "plugin/qrd/README.md says what it is given"})
        .in_command("live psyche-run");
  }

  // Stop signals are taken over before anything is claimed.
  os::Wakeup wakeup;
  Perch psyche = ensure_perch(store, psyche_id);
  paths.session = psyche.dir + "/agent-session";
  paths.summarizer = psyche.dir + "/summarizer-session";
  paths.last_commune = psyche.dir + "/last-commune";
  paths.agent_group = psyche.dir + "/agent-group";
  paths.status = status_path(psyche.dir);
  os::FileLock lock(psyche.listener_lock());
  if (!claim_listener_lock(lock)) {
    throw busy_error(psyche, options.self, paths);
  }

  end_leftover_agent(paths, log);
  if (auto ec = os::make_dirs(paths.agent_dir, 0700)) {
    throw_system("create", paths.agent_dir, ec);
  }
  std::string prompt = fill_prompt(embedded_prompt(), options.self, psyche_id, options.period_s);
  if (auto ec = os::write_file_atomic(paths.prompt, prompt, store.durable())) {
    throw_system("write the Psyche's prompt to", paths.prompt, ec);
  }
  // Every run starts a fresh conversation; a revived Psyche restores
  // itself from its context file.
  if (auto ec = os::remove_file(paths.session)) {
    throw_system("remove", paths.session, ec);
  }
  announce_perch(store, psyche, os::self_pid(), SessionOf::none);
  if (auto ec = wakeup.watch(psyche.inbox(), psyche.wake())) {
    clear_ready(psyche);
    throw_system("watch", psyche.inbox(), ec);
  }
  os::write_stderr_line("READY:" + psyche_id);
  Runtime runtime(store, options, log, wakeup, psyche, paths);
  return runtime.run();
}

} // namespace vell::psyche
