/*
 * Checks ids and addresses so that each can serve as a single path component, and returns the
 * first problem found as a reason phrase. require_valid_id and parse_address turn such a reason
 * into a usage Error with a hint about the rules. node_problem adds a no-'.' rule on top of
 * id_problem; address_problem applies it to both halves of ID@NODE, but a bare ID gets only
 * id_problem. printable escapes text for these messages, and worker_parent strips a "-w" number
 * suffix.
 */
#include "core/ids.hpp"

#include "core/error.hpp"

namespace vell {
namespace {

// Plain ASCII ranges only, so any byte of 0x80 or above is refused.
bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

} // namespace

std::optional<std::string> id_problem(std::string_view id) {
  if (id.empty()) {
    return "is empty";
  }
  if (id.size() > k_max_id_length) {
    return "is longer than " + std::to_string(k_max_id_length) + " bytes";
  }
  // A leading '.' also keeps "." and ".." from ever passing.
  if (id.front() == '.' || id.front() == '-') {
    return std::string("starts with '") + id.front() + "'";
  }
  for (char c : id) {
    if (!allowed(c)) {
      // '/' gets its own reason, ahead of the generic one.
      if (c == '/') {
        return "contains '/'";
      }
      return "contains a character other than letters, digits, '.', '_' and '-'";
    }
  }
  return std::nullopt;
}

void require_valid_id(std::string_view kind, std::string_view id) {
  if (auto problem = id_problem(id)) {
    throw Error(k_exit_usage, "invalid " + std::string(kind) + " '" + printable(id) + "': " + *problem,
                {"ids are 1 to 64 letters, digits, '.', '_' or '-', not starting with '.' or '-'"});
  }
}

std::optional<std::string> node_problem(std::string_view name) {
  if (auto problem = id_problem(name)) {
    return problem;
  }
  if (name.find('.') != std::string_view::npos) {
    return "contains '.', which cannot name a perch or node across machines";
  }
  return std::nullopt;
}

std::optional<std::string> address_problem(std::string_view address) {
  // Only the first '@' splits; a second one falls into the node part and fails there, since '@' is
  // not allowed.
  auto at = address.find('@');
  if (at == std::string_view::npos) {
    return id_problem(address);
  }
  if (auto problem = node_problem(address.substr(0, at))) {
    return "its perch id " + *problem;
  }
  if (auto problem = node_problem(address.substr(at + 1))) {
    return "its node name " + *problem;
  }
  return std::nullopt;
}

Address parse_address(std::string_view kind, std::string_view text) {
  if (auto problem = address_problem(text)) {
    throw Error(k_exit_usage, "invalid " + std::string(kind) + " '" + printable(text) + "': " + *problem,
                {"an address is a perch id, or ID@NODE for a perch on node NODE; ids are 1 to 64 letters, "
                 "digits, '.', '_' or '-' (no '.' in ID@NODE), not starting with '.' or '-'"});
  }
  auto at = text.find('@');
  if (at == std::string_view::npos) {
    return Address{std::string(text), {}};
  }
  return Address{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::string printable(std::string_view text) {
  static const char k_hex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // A tab (0x09) becomes "\x09" and a byte 0xC3 becomes "\xc3".
    if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += k_hex[u >> 4];
      out += k_hex[u & 0xF];
    }
  }
  return out;
}

std::optional<std::string> worker_parent(std::string_view id) {
  // The last "-w" is used: "a-w2-w13" gives "a-w2". "-w3" (at position 0) and "a-w" (no digits)
  // give nullopt.
  auto pos = id.rfind("-w");
  if (pos == std::string_view::npos || pos == 0 || pos + 2 >= id.size()) {
    return std::nullopt;
  }
  for (char c : id.substr(pos + 2)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  return std::string(id.substr(0, pos));
}

} // namespace vell
