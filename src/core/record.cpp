#include "core/record.hpp"

#include <iterator>
#include <utility>

namespace vell {
namespace {

using Json = nlohmann::ordered_json;

// Takes a string member out of `obj` into `out`; false on a wrong type.
bool take_string(Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    return true;
  }
  if (!it->is_string()) {
    return false;
  }
  out = it->get<std::string>();
  obj.erase(it);
  return true;
}

bool take_uint(Json& obj, const char* key, std::optional<std::uint64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    return true;
  }
  if (!it->is_number_unsigned()) {
    return false; // negative, fractional, or not a number at all
  }
  out = it->get<std::uint64_t>();
  obj.erase(it);
  return true;
}

// A record as vell writes it: compact, its known keys only, each once,
// strings of printable ASCII without escapes, pids as plain unsigned
// integers. Read without building a JSON document, since a walk reads
// thousands; nullopt for anything else, which the JSON parser reads (and
// judges) instead. What it accepts, the parser reads the same way.
std::optional<PerchRecord> parse_plain_record(std::string_view text) {
  PerchRecord record;
  unsigned seen = 0;
  std::size_t at = 0;
  auto next_is = [&](char c) { return at < text.size() && text[at] == c; };
  if (!next_is('{')) {
    return std::nullopt;
  }
  ++at;
  while (true) {
    if (!next_is('"')) {
      return std::nullopt;
    }
    std::size_t key_end = text.find('"', at + 1);
    if (key_end == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view key = text.substr(at + 1, key_end - at - 1);
    at = key_end + 1;
    if (!next_is(':')) {
      return std::nullopt;
    }
    ++at;
    const std::pair<std::string_view, std::string*> strings[] = {
        {"vell_id", &record.vell_id},       {"mode", &record.mode},   {"started", &record.started},
        {"session_id", &record.session_id}, {"state", &record.state}, {"cwd", &record.cwd},
        {"parent", &record.parent}};
    std::string* field = nullptr;
    unsigned bit = 0;
    for (std::size_t i = 0; i < std::size(strings); ++i) {
      if (key == strings[i].first) {
        field = strings[i].second;
        bit = 1U << i;
      }
    }
    if (field != nullptr) {
      if (!next_is('"')) {
        return std::nullopt;
      }
      std::size_t end = at + 1;
      while (end < text.size() && text[end] != '"') {
        auto c = static_cast<unsigned char>(text[end]);
        if (c < 0x20 || c >= 0x7f || c == '\\') {
          return std::nullopt;
        }
        ++end;
      }
      if (end == text.size()) {
        return std::nullopt;
      }
      field->assign(text.substr(at + 1, end - at - 1));
      at = end + 1;
    } else if (key == "pid" || key == "pid_start") {
      bit = key == "pid" ? 1U << 7 : 1U << 8;
      std::size_t end = at;
      std::uint64_t value = 0;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text[end] - '0');
        ++end;
      }
      std::size_t digits = end - at;
      if (digits == 0 || digits > 18 || (digits > 1 && text[at] == '0')) {
        return std::nullopt; // none, possibly past 64 bits, or not JSON: the parser says
      }
      if (key == "pid") {
        record.pid = value;
      } else {
        record.pid_start = value;
      }
      at = end;
    } else {
      return std::nullopt; // a key vell does not know: kept by the parser
    }
    if ((seen & bit) != 0) {
      return std::nullopt;
    }
    seen |= bit;
    if (next_is('}')) {
      ++at;
      break;
    }
    if (!next_is(',')) {
      return std::nullopt;
    }
    ++at;
  }
  if (at != text.size() || record.vell_id.empty()) {
    return std::nullopt;
  }
  return record;
}

} // namespace

ParsedRecord parse_record(std::string_view text) {
  if (auto plain = parse_plain_record(text)) {
    return std::move(*plain);
  }
  return parse_record_as_json(text);
}

ParsedRecord parse_record_as_json(std::string_view text) {
  // Kept keys are copied and written back out recursively: a record nested
  // deeper than any record needs would overflow the stack there, so it is
  // refused here, its deep parts never built.
  bool too_deep = false;
  Json obj = Json::parse(
      text.begin(), text.end(),
      [&too_deep](int depth, Json::parse_event_t, Json&) {
        if (depth > k_max_record_depth) {
          too_deep = true;
          return false;
        }
        return true;
      },
      false);
  if (too_deep) {
    return "nested deeper than " + std::to_string(k_max_record_depth) + " levels";
  }
  if (obj.is_discarded()) {
    return std::string("not valid JSON");
  }
  if (!obj.is_object()) {
    return std::string("not a JSON object");
  }
  PerchRecord record;
  for (auto [key, field] :
       {std::pair{"vell_id", &record.vell_id}, std::pair{"mode", &record.mode}, std::pair{"started", &record.started},
        std::pair{"session_id", &record.session_id}, std::pair{"state", &record.state}, std::pair{"cwd", &record.cwd},
        std::pair{"parent", &record.parent}}) {
    if (!take_string(obj, key, *field)) {
      return std::string("'") + key + "' is not a string";
    }
  }
  std::optional<std::uint64_t> pid;
  if (!take_uint(obj, "pid", pid)) {
    return std::string("'pid' is not a non-negative integer");
  }
  record.pid = pid.value_or(0);
  if (!take_uint(obj, "pid_start", record.pid_start)) {
    return std::string("'pid_start' is not a non-negative integer");
  }
  if (record.vell_id.empty()) {
    return std::string("'vell_id' is missing");
  }
  record.extra = std::move(obj);
  return record;
}

std::string serialize_record(const PerchRecord& record) {
  Json obj = Json::object();
  obj["vell_id"] = record.vell_id;
  obj["pid"] = record.pid;
  obj["mode"] = record.mode;
  obj["started"] = record.started;
  obj["session_id"] = record.session_id;
  obj["state"] = record.state;
  if (!record.cwd.empty()) {
    obj["cwd"] = record.cwd;
  }
  if (!record.parent.empty()) {
    obj["parent"] = record.parent;
  }
  if (record.pid_start) {
    obj["pid_start"] = *record.pid_start;
  }
  for (const auto& [key, value] : record.extra.items()) {
    if (!obj.contains(key)) {
      obj[key] = value;
    }
  }
  // Invalid UTF-8 in a string (a cwd, say) is replaced, never a throw.
  return obj.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace vell
