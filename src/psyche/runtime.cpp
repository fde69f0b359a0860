#include "psyche/runtime.hpp"

#include "core/error.hpp"
#include "core/event.hpp"
#include "core/ids.hpp"
#include "core/inbox.hpp"
#include "core/lifecycle.hpp"
#include "os/child.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/io.hpp"
#include "os/lock.hpp"
#include "os/process.hpp"
#include "os/wake.hpp"
#include "psyche/agent.hpp"
#include "psyche/context.hpp"
#include "psyche/history.hpp"
#include "psyche/input.hpp"
#include "psyche/markers.hpp"
#include "psyche/prompt.hpp"
#include "psyche/pulses.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

namespace vell::psyche {
namespace {

constexpr int k_max_failures = 5;
constexpr std::int64_t k_max_backoff_ms = 60'000;
constexpr std::int64_t k_self_check_ms = 2'000;
constexpr std::int64_t k_trouble_pause_ms = 1'000;
constexpr int k_stop_grace_ms = 5'000;

void log(const std::string& line) {
  os::write_stderr_line("vell psyche-run: " + line);
}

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

bool has_normal(const std::vector<Message>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const Message& m) { return m.deferred == Deferred::no; });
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
};

// Which conversation an invocation belongs to.
enum class Conversation {
  main,       // the Psyche's own, resumed from one input to the next
  summarizer, // a fresh one that summarizes Self's work for an echo commune
};

// A message whose invocation failed, waiting for its next attempt.
struct Retry {
  std::string file;
  int failures = 0;
  std::int64_t at_ms = 0;
};

class Runtime {
public:
  Runtime(const Store& store, const RunOptions& options, os::Wakeup& wakeup, Perch psyche, Paths paths);
  int run();

private:
  bool iterate();
  std::int64_t next_wake_ms(std::int64_t now) const;
  bool handle(const Message& message);
  bool summarize(const Message& message, const SummaryRequest& request);
  void pulse();
  std::string leading_blocks(bool always);
  AgentOutcome invoke(const std::string& input, Conversation conversation = Conversation::main);
  std::size_t deliver(const std::string& response, const std::string& sender);
  bool send(const std::string& target, const std::string& body, const std::string& what);
  void failed(const Message& message, InputKind kind, const std::string& why);
  void dead_letter(const Message& message);
  bool record_request(const Message& message, const std::string& body);
  void fire_due_pulses();
  void check_self();
  void commit(InputKind kind, const std::string& sender);
  void commit(const std::string& message);
  void note_commune(const std::string& body);
  std::string describe_transcript(const std::optional<std::string>& path) const;
  std::vector<std::string> passive_blocks() const;
  void finish();

  const Store& m_store;
  RunOptions m_options;
  os::Wakeup& m_wakeup;
  Perch m_psyche;
  Paths m_paths;
  Parties m_parties;
  AgentSetup m_agent;
  History m_history;
  ContextKeeper m_context;
  PulseBook m_book;
  std::string m_resume;
  bool m_baseline_due = true;
  std::string m_last_commune;
  std::int64_t m_start_ms = 0;
  std::int64_t m_next_tick_ms = 0;
  bool m_pulse_due = false;
  std::optional<Retry> m_retry;
  std::optional<std::int64_t> m_self_gone_since;
  std::int64_t m_next_self_check_ms = 0;
  bool m_signoff_filed = false;
  bool m_done = false;
  std::int64_t m_pause_until_ms = 0;
};

Runtime::Runtime(const Store& store, const RunOptions& options, os::Wakeup& wakeup, Perch psyche, Paths paths)
    : m_store(store), m_options(options), m_wakeup(wakeup), m_psyche(std::move(psyche)),
      m_paths(std::move(paths)), m_parties{options.self, options.self + "-psyche"}, m_history(store, options.self, log),
      m_context(store, options.self, log), m_book(m_paths.pulses, true) {
  m_agent.command = options.agent;
  m_agent.cwd = store.root();
  m_agent.timeout_s = static_cast<int>(options.agent_timeout_s);
  m_agent.stop_grace_ms = k_stop_grace_ms;
  for (auto& entry : os::environment()) {
    auto name = entry.substr(0, entry.find('='));
    if (name.rfind("PSYCHE_", 0) != 0 && name != "QRD_HOME") {
      m_agent.env.push_back(std::move(entry));
    }
  }
  m_agent.env.push_back("QRD_HOME=" + store.root());
  m_agent.env.push_back("PSYCHE_PROMPT_FILE=" + m_paths.prompt);
  m_agent.env.push_back("PSYCHE_SESSION_FILE=" + m_paths.session);
  m_agent.env.push_back("PSYCHE_SELF_ID=" + m_parties.self);
  m_agent.env.push_back("PSYCHE_ID=" + m_parties.psyche);
}

int Runtime::run() {
  if (auto aside = m_book.load()) {
    log("the scheduled pulses file could not be read as one; it is kept as " + *aside + " and the book starts empty");
  }
  if (!m_history.available()) {
    send(m_parties.psyche, "WARNING: git is not installed\n", "the git warning");
    log("git is not installed: the context is saved without history");
  }
  if (auto text = os::read_file(m_paths.last_commune)) {
    m_last_commune = trimmed(*text);
  }
  m_start_ms = os::monotonic_ms();
  m_next_tick_ms = m_start_ms + m_options.period_s * 1000;
  while (!m_done) {
    if (m_wakeup.stop_requested()) {
      log("stop signal: ending; unhandled input stays in the inbox");
      break;
    }
    bool busy = false;
    try {
      busy = iterate();
    } catch (const Error& e) {
      log(std::string(e.what()) + "; trying again in a moment");
      m_pause_until_ms = os::monotonic_ms() + k_trouble_pause_ms;
    }
    if (m_done) {
      break;
    }
    if (busy) {
      continue; // more may be pending: look again before waiting
    }
    std::int64_t now = os::monotonic_ms();
    std::int64_t wake = next_wake_ms(now);
    if (wake > now) {
      m_wakeup.wait(static_cast<int>(std::min<std::int64_t>(wake - now, 60'000)));
    }
  }
  finish();
  return k_exit_ok;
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
  if (m_retry && now < m_retry->at_ms) {
    return false; // no pulse, and no later message, while an input waits for its retry
  }
  if (m_pulse_due && !m_retry) {
    m_pulse_due = false;
    pulse();
    return true;
  }
  auto messages = pending_messages(m_psyche);
  if (!has_normal(messages)) {
    m_retry.reset();
    return false;
  }
  if (m_retry && m_retry->file != messages.front().file) {
    m_retry.reset(); // the waiting message went (by hand, say): start afresh with the next
  }
  m_done = handle(messages.front());
  return true;
}

std::int64_t Runtime::next_wake_ms(std::int64_t now) const {
  std::int64_t wake = now + 60'000;
  auto sooner = [&](std::int64_t t) { wake = std::min(wake, t); };
  sooner(m_next_self_check_ms);
  if (m_pause_until_ms > now) {
    sooner(m_pause_until_ms);
  }
  if (m_retry) {
    sooner(m_retry->at_ms);
  } else {
    sooner(m_pulse_due ? now : m_next_tick_ms);
  }
  if (auto epoch = m_book.next_epoch()) {
    sooner(now + std::max<std::int64_t>(0, *epoch * 1000 - os::unix_now_ms()));
  }
  return wake;
}

// Gives the agent one message; true when the run ends with it (a signoff).
bool Runtime::handle(const Message& message) {
  auto body = read_message_body(m_psyche, message);
  if (!body) {
    return false; // gone meanwhile
  }
  InputKind kind = classify(m_parties, message.sender, *body);
  if (kind == InputKind::summary_request) {
    if (auto request = parse_summary_request(*body)) {
      return summarize(message, *request);
    }
  }
  if (kind == InputKind::schedule_pulse && !record_request(message, *body)) {
    failed(message, kind, "the scheduled pulse could not be recorded");
    return false;
  }
  auto before = m_context.snapshot();
  auto outcome = invoke(leading_blocks(false) + compose_input(message.sender, *body, passive_blocks()));
  m_context.route(before);
  if (outcome.stopped) {
    log("input " + std::string(kind_name(kind)) + " from " + message.sender +
        " not handled: stopped; it stays in the inbox");
    return false;
  }
  if (!outcome.handled) {
    failed(message, kind, outcome.failure);
    // A signoff that cannot be handled still ends the run, once kept aside.
    if (kind == InputKind::signoff && !m_retry) {
      log("signed off without the agent's final save: the Psyche of " + m_parties.self + " ends");
      return true;
    }
    return false;
  }
  // The signoff's markers are not delivered: the agent sends nothing then.
  std::size_t delivered = kind == InputKind::signoff ? 0 : deliver(outcome.response, message.sender);
  try {
    remove_message(m_psyche, message);
  } catch (const Error& e) {
    // Handed again later: a repeat, never a loss.
    failed(message, kind, std::string(e.what()) + " after it was handled");
    return false;
  }
  m_retry.reset();
  m_baseline_due = false;
  if (kind == InputKind::commune) {
    note_commune(*body);
  }
  log("input " + std::string(kind_name(kind)) + " from " + message.sender + ": handled in " +
      seconds_text(outcome.seconds) + ", " + std::to_string(delivered) + " marker(s) delivered");
  commit(kind, message.sender);
  if (kind == InputKind::signoff) {
    log("signed off: the Psyche of " + m_parties.self + " ends");
    return true;
  }
  return false;
}

void Runtime::pulse() {
  std::string trigger = "PULSE_TRIGGER (" + os::utc_now_iso() + ")";
  auto before = m_context.snapshot();
  auto outcome = invoke(leading_blocks(false) + compose_input(m_parties.psyche, trigger, passive_blocks()));
  m_context.route(before);
  if (outcome.stopped) {
    return;
  }
  if (!outcome.handled) {
    log("input pulse trigger from " + m_parties.psyche + ": not handled in " + seconds_text(outcome.seconds) + ": " +
        outcome.failure + "; the next pulse comes at its time");
    return;
  }
  m_baseline_due = false;
  std::size_t delivered = deliver(outcome.response, m_parties.psyche);
  log("input pulse trigger from " + m_parties.psyche + ": handled in " + seconds_text(outcome.seconds) + ", " +
      std::to_string(delivered) + " marker(s) delivered");
  commit(InputKind::pulse_trigger, m_parties.psyche);
}

// The baseline blocks go before the first input of a run, before every
// input after Self's project changed, and before every summarizer input
// (a fresh conversation each time).
std::string Runtime::leading_blocks(bool always) {
  if (m_context.refresh_project()) {
    m_baseline_due = true;
  }
  return always || m_baseline_due ? m_context.baseline_blocks() : std::string();
}

AgentOutcome Runtime::invoke(const std::string& input, Conversation conversation) {
  AgentSetup setup = m_agent;
  bool main = conversation == Conversation::main;
  if (!main) {
    // A summarizer starts afresh and never touches the main conversation's id.
    if (auto ec = os::remove_file(m_paths.summarizer)) {
      log("cannot remove " + m_paths.summarizer + ": " + ec.message());
    }
    for (auto& entry : setup.env) {
      if (entry.rfind("PSYCHE_SESSION_FILE=", 0) == 0) {
        entry = "PSYCHE_SESSION_FILE=" + m_paths.summarizer;
      }
    }
  }
  setup.env.push_back("PSYCHE_RESUME=" + (main ? m_resume : std::string()));
  auto outcome = invoke_agent(
      setup, input, m_wakeup,
      [&](std::uint64_t pgid, std::uint64_t start) {
        // Kept where a new run finds it, should this one be killed before
        // it can end the agent's group itself.
        std::string text = std::to_string(pgid) + " " + std::to_string(start) + "\n";
        if (auto ec = os::write_file_atomic(m_paths.agent_group, text, false)) {
          log("cannot note the agent's process group in " + m_paths.agent_group + ": " + ec.message());
        }
      },
      [](std::string_view line) { log("agent: " + std::string(line)); });
  if (auto ec = os::remove_file(m_paths.agent_group)) {
    log("cannot remove " + m_paths.agent_group + ": " + ec.message());
  }
  if (!main) {
    return outcome;
  }
  auto session = os::read_file(m_paths.session);
  if (session) {
    if (auto id = trimmed(*session); !id.empty()) {
      m_resume = id;
    }
  } else if (session.error() != std::errc::no_such_file_or_directory) {
    log("cannot read the agent's conversation id in " + m_paths.session + ": " + session.error().message());
  }
  return outcome;
}

std::size_t Runtime::deliver(const std::string& response, const std::string& sender) {
  auto markers = parse_markers(response);
  for (const auto& problem : markers.problems) {
    log("response: " + problem);
  }
  std::size_t delivered = 0;
  for (const auto& marker : markers.pairs) {
    switch (marker.kind) {
    case MarkerKind::reply: {
      // A reply to the Psyche's own input (a pulse trigger, the git warning)
      // is for Self; it never goes back into the Psyche's inbox.
      const std::string& target = sender == m_parties.psyche ? m_parties.self : sender;
      delivered += send(target, marker.body + "\n", "a reply") ? 1 : 0;
      break;
    }
    case MarkerKind::notify: delivered += send(m_parties.self, marker.body + "\n", "a notify") ? 1 : 0; break;
    case MarkerKind::commune: log("response: [COMMUNE] outside a summarizer invocation; ignored"); break;
    }
  }
  return delivered;
}

// Files `body` from the Psyche into `target`'s inbox; false (logged) when
// that cannot be done.
bool Runtime::send(const std::string& target, const std::string& body, const std::string& what) {
  try {
    auto perch = m_store.find(target);
    if (!perch) {
      log("cannot deliver " + what + " to " + target + ": it has no perch");
      return false;
    }
    auto filed = file_message(m_store, *perch, m_parties.psyche, body, Deferred::no);
    if (filed.unsynced) {
      log("delivered " + what + " to " + target + ", but syncing its inbox failed: " + filed.unsynced.message());
    }
    return true;
  } catch (const Error& e) {
    log("cannot deliver " + what + " to " + target + ": " + e.what());
    return false;
  }
}

void Runtime::failed(const Message& message, InputKind kind, const std::string& why) {
  if (!m_retry || m_retry->file != message.file) {
    m_retry = Retry{message.file, 0, 0};
  }
  int failures = ++m_retry->failures;
  std::string input = "input " + std::string(kind_name(kind)) + " from " + message.sender;
  if (failures >= k_max_failures) {
    log(input + ": " + why + " (attempt " + std::to_string(failures) + " of " + std::to_string(k_max_failures) +
        "); kept aside as a dead letter");
    dead_letter(message);
    return;
  }
  std::int64_t backoff = std::min<std::int64_t>(k_max_backoff_ms, std::int64_t{1000} << (failures - 1));
  m_retry->at_ms = os::monotonic_ms() + backoff;
  log(input + ": not handled: " + why + " (attempt " + std::to_string(failures) + " of " +
      std::to_string(k_max_failures) + "); trying again in " + std::to_string(backoff / 1000) + " s");
}

// Moves a message the agent could not handle out of the inbox, keeping it
// whole, and tells Self where it is.
void Runtime::dead_letter(const Message& message) {
  if (auto ec = os::make_dirs(m_paths.dead_letter, 0700)) {
    log("cannot create " + m_paths.dead_letter + ": " + ec.message() + "; the message stays in the inbox");
    m_retry->at_ms = os::monotonic_ms() + k_max_backoff_ms;
    return;
  }
  std::string from = m_psyche.inbox() + "/" + message.file;
  std::string kept = m_paths.dead_letter + "/" + message.file;
  for (int n = 2;; ++n) {
    auto ec = os::link_noreplace(from, kept);
    if (!ec) {
      break;
    }
    if (ec != std::errc::file_exists || n > 1000) {
      log("cannot keep " + from + " as a dead letter: " + ec.message() + "; it stays in the inbox");
      m_retry->at_ms = os::monotonic_ms() + k_max_backoff_ms;
      return;
    }
    kept = m_paths.dead_letter + "/" + message.file + "." + std::to_string(n);
  }
  if (auto ec = os::remove_file(from)) {
    log("kept " + kept + ", but cannot remove it from the inbox: " + ec.message());
    m_retry->at_ms = os::monotonic_ms() + k_max_backoff_ms;
    return;
  }
  m_retry.reset();
  send(m_parties.self,
       "DEAD_LETTER: your Psyche could not handle a message from " + message.sender + " after " +
           std::to_string(k_max_failures) + " attempts; it is kept in " + kept + "\n",
       "the dead-letter notice");
  commit(InputKind::message, message.sender + " (dead letter)");
}

// Keeps a schedule request before the agent sees it; false when it could
// not be kept. A malformed request is logged and still handed to the agent.
bool Runtime::record_request(const Message& message, const std::string& body) {
  auto request = parse_pulse_request(body);
  if (auto* problem = std::get_if<std::string>(&request)) {
    log("schedule request from " + message.sender + " is malformed (" + *problem + "); handed to the agent as it is");
    return true;
  }
  const auto& r = std::get<PulseRequest>(request);
  try {
    if (m_book.add(ScheduledPulse{r.epoch, r.message, r.timestamp, message.file})) {
      log("scheduled pulse for " + os::utc_iso(r.epoch) + " kept in " + m_book.path());
    }
    return true;
  } catch (const Error& e) {
    log(e.what());
    return false;
  }
}

void Runtime::fire_due_pulses() {
  auto due = m_book.take_due(os::unix_now_ms() / 1000);
  if (due.empty()) {
    return;
  }
  for (const auto& pulse : due) {
    if (send(m_parties.self, "PULSE (" + os::utc_now_iso() + "): " + pulse.message + "\n", "a scheduled pulse")) {
      log("scheduled pulse for " + os::utc_iso(pulse.epoch) + " delivered to " + m_parties.self);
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
    log(m_parties.self + " seems gone; signing off in " + std::to_string(m_options.self_grace_s) +
        " s unless it comes back");
  }
  if (!m_signoff_filed && now - *m_self_gone_since >= m_options.self_grace_s * 1000) {
    if (send(m_parties.psyche, "INIT_SIGNOFF\n", "the signoff")) {
      m_signoff_filed = true;
      log(m_parties.self + " is gone: signoff filed");
    }
  }
}

void Runtime::commit(InputKind kind, const std::string& sender) {
  commit(std::string(kind_name(kind)) + " from " + sender);
}

void Runtime::commit(const std::string& message) {
  m_history.commit(message, m_context.history_pathspecs());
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
    log("cannot note the time of the last commune in " + m_paths.last_commune + ": " + ec.message());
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
bool Runtime::summarize(const Message& message, const SummaryRequest& request) {
  std::string note = request.note == EchoNote::compact ? "compact" : "clear";
  std::string body = "ECHO_COMMUNE_SUMMARY_REQUEST (" + os::utc_now_iso() + "): " + note + "\n" +
                     "transcript: " + describe_transcript(request.transcript_path) + "\n" +
                     "last commune: " + (m_last_commune.empty() ? "none" : m_last_commune) + "\n";
  auto before = m_context.snapshot();
  auto outcome =
      invoke(leading_blocks(true) + compose_input(m_parties.psyche, body, passive_blocks()), Conversation::summarizer);
  m_context.restore(before);
  if (outcome.stopped) {
    return false;
  }
  if (!outcome.handled) {
    failed(message, InputKind::summary_request, outcome.failure);
    return false;
  }
  auto markers = parse_markers(outcome.response);
  for (const auto& problem : markers.problems) {
    log("summarizer response: " + problem);
  }
  std::optional<std::string> summary;
  for (const auto& marker : markers.pairs) {
    if (marker.kind == MarkerKind::commune && !summary) {
      summary = marker.body;
    } else {
      log("summarizer response: [" + std::string(marker_name(marker.kind)) + "] ignored");
    }
  }
  if (summary) {
    send(m_parties.psyche, echo_commune_event(m_parties.psyche, os::utc_now_iso(), request.note, *summary) + "\n",
         "the echo commune");
  } else {
    log("the summarizer gave no [COMMUNE]: no echo commune after the " + note);
  }
  try {
    remove_message(m_psyche, message);
  } catch (const Error& e) {
    failed(message, InputKind::summary_request, std::string(e.what()) + " after it was handled");
    return false;
  }
  m_retry.reset();
  log("input summary request (" + note + ") from " + message.sender + ": handled in " + seconds_text(outcome.seconds) +
      ", " + (summary ? "echo commune filed" : "no echo commune"));
  commit(InputKind::summary_request, message.sender);
  return false;
}

std::vector<std::string> Runtime::passive_blocks() const {
  std::vector<std::string> blocks;
  if (!m_book.pulses().empty()) {
    blocks.push_back(passive_block("OUTSTANDING_PULSES", m_book.outstanding_lines()));
  }
  return blocks;
}

void Runtime::finish() {
  try {
    clear_ready(m_psyche);
  } catch (const Error& e) {
    log(e.what());
  }
}

// Ends the agent group a killed run left, if any.
void end_leftover_agent(const Paths& paths) {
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

} // namespace

int run_psyche(const Store& given, const RunOptions& options) {
  require_valid_id("perch id", options.self);
  const std::string psyche_id = options.self + "-psyche";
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

  // Stop signals are taken over before anything is claimed.
  os::Wakeup wakeup;
  Perch psyche = ensure_perch(store, psyche_id);
  os::FileLock lock(psyche.listener_lock());
  if (!claim_listener_lock(lock)) {
    std::string holder;
    auto record = read_record(psyche);
    if (const auto* rec = record.get()) {
      holder = " (pid " + std::to_string(rec->pid) + ")";
    }
    throw Error(k_exit_busy, "the Psyche of '" + options.self + "' already runs" + holder + "; not starting another",
                {"end it first with 'vell stop " + psyche_id + "'"});
  }

  Paths paths;
  paths.agent_dir = store.agent_dir(options.self);
  paths.prompt = paths.agent_dir + "/psyche-prompt.md";
  paths.pulses = paths.agent_dir + "/pulses.json";
  paths.dead_letter = paths.agent_dir + "/dead-letter";
  paths.session = psyche.dir + "/agent-session";
  paths.summarizer = psyche.dir + "/summarizer-session";
  paths.last_commune = psyche.dir + "/last-commune";
  paths.agent_group = psyche.dir + "/agent-group";

  end_leftover_agent(paths);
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
  Runtime runtime(store, options, wakeup, psyche, paths);
  return runtime.run();
}

} // namespace vell::psyche
