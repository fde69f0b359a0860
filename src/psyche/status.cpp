/*
 * Turns a RunStatus into the one-line JSON kept in psyche-run.json and back, and derives from that
 * file how long a stop of a perch's listener may take. status_json writes every key, with null for
 * each absent optional fact and nested object. parse_status reads leniently: a missing or mistyped
 * field keeps its default, and only text that is not an object with an unsigned pid is rejected.
 * listener_stop_wait_ms trusts a parsed status only when its pid matches the pid in the perch's
 * record.
 */
#include "psyche/status.hpp"

#include "core/lifecycle.hpp"
#include "os/fs.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vell::psyche {
namespace {

using nlohmann::json;

// Absent text becomes JSON null, so the key is present with a null value rather than left out.
json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// A null written by status_json, a number or a missing key all read back as nullopt, so optional
// fields round-trip.
std::optional<std::string> text_of(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

} // namespace

std::int64_t listener_stop_wait_ms(const Perch& perch) {
  constexpr std::int64_t k_listener_wait_ms = 3000;
  auto text = os::read_file(status_path(perch.dir));
  if (!text) {
    return k_listener_wait_ms;
  }
  auto status = parse_status(*text);
  auto record = read_record(perch);
  const PerchRecord* rec = record.get();
  // A missing or garbled record or status, or a status left by a run whose pid no longer holds the
  // perch, gets only the plain listener wait.
  if (!status || rec == nullptr || rec->pid != status->pid) {
    return k_listener_wait_ms;
  }
  // A negative grace counts as 0: stop_grace_s 30 gives 30 * 1000 + 3000 = 33000 ms, and -5 gives
  // 3000 ms.
  return std::max<std::int64_t>(0, status->stop_grace_s) * 1000 + k_listener_wait_ms;
}

std::string status_path(const std::string& psyche_dir) {
  return psyche_dir + "/psyche-run.json";
}

std::string status_json(const RunStatus& s) {
  json doc = {{"pid", s.pid},
              {"pid_start", s.pid_start},
              {"started", s.started},
              {"agent", s.agent},
              {"stop_grace_s", s.stop_grace_s},
              {"in_hand", nullptr},
              {"next_pulse", optional_text(s.next_pulse)},
              {"last_save", optional_text(s.last_save)},
              {"last_commit", optional_text(s.last_commit)},
              {"conversation", optional_text(s.conversation)},
              {"last_failure", nullptr},
              {"unwell", nullptr}};
  if (s.in_hand) {
    doc["in_hand"] = {{"kind", s.in_hand->kind},       {"sender", s.in_hand->sender},
                      {"since", s.in_hand->since},     {"since_ms", s.in_hand->since_ms},
                      {"attempt", s.in_hand->attempt}, {"handed_again", s.in_hand->handed_again}};
  }
  if (s.last_failure) {
    doc["last_failure"] = {{"at", s.last_failure->at}, {"input", s.last_failure->input}, {"why", s.last_failure->why}};
  }
  if (s.unwell) {
    doc["unwell"] = {{"since", s.unwell->since}, {"next_try", s.unwell->next_try}};
  }
  // Compact output on one line; invalid UTF-8, for example in the agent command or a sender, is
  // replaced instead of making dump throw.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<RunStatus> parse_status(const std::string& text) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so
  // garbled files give nullopt instead of throwing.
  json doc = json::parse(text, nullptr, false);
  // A negative pid parses as a signed integer and fails is_number_unsigned, so it is rejected.
  if (!doc.is_object() || !doc.contains("pid") || !doc["pid"].is_number_unsigned()) {
    return std::nullopt;
  }
  RunStatus s;
  s.pid = doc["pid"].get<std::uint64_t>();
  if (auto it = doc.find("pid_start"); it != doc.end() && it->is_number_unsigned()) {
    s.pid_start = it->get<std::uint64_t>();
  }
  s.started = text_of(doc, "started").value_or("");
  s.agent = text_of(doc, "agent").value_or("");
  if (auto it = doc.find("stop_grace_s"); it != doc.end() && it->is_number_integer()) {
    s.stop_grace_s = it->get<std::int64_t>();
  }
  if (auto it = doc.find("in_hand"); it != doc.end() && it->is_object()) {
    RunStatus::InHand in;
    in.kind = text_of(*it, "kind").value_or("");
    in.sender = text_of(*it, "sender").value_or("");
    in.since = text_of(*it, "since").value_or("");
    if (auto ms = it->find("since_ms"); ms != it->end() && ms->is_number_integer()) {
      in.since_ms = ms->get<std::int64_t>();
    }
    if (auto attempt = it->find("attempt"); attempt != it->end() && attempt->is_number_integer()) {
      // A missing or non-integer attempt leaves the default of 1.
      in.attempt = attempt->get<int>();
    }
    if (auto again = it->find("handed_again"); again != it->end() && again->is_boolean()) {
      in.handed_again = again->get<bool>();
    }
    s.in_hand = in;
  }
  s.next_pulse = text_of(doc, "next_pulse");
  s.last_save = text_of(doc, "last_save");
  s.last_commit = text_of(doc, "last_commit");
  s.conversation = text_of(doc, "conversation");
  if (auto it = doc.find("last_failure"); it != doc.end() && it->is_object()) {
    s.last_failure = RunStatus::Failure{text_of(*it, "at").value_or(""), text_of(*it, "input").value_or(""),
                                        text_of(*it, "why").value_or("")};
  }
  if (auto it = doc.find("unwell"); it != doc.end() && it->is_object()) {
    s.unwell = RunStatus::Unwell{text_of(*it, "since").value_or(""), text_of(*it, "next_try").value_or("")};
  }
  return s;
}

} // namespace vell::psyche
