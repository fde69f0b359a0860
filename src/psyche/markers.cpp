#include "psyche/markers.hpp"

#include <array>
#include <optional>

namespace vell::psyche {
namespace {

struct Token {
  std::size_t pos;
  std::size_t size;
  MarkerKind kind;
  bool open;
};

constexpr std::array<MarkerKind, 3> k_kinds = {MarkerKind::reply, MarkerKind::notify, MarkerKind::commune};

// The next marker at or after `from`, of any kind, opening or closing.
std::optional<Token> next_token(std::string_view text, std::size_t from) {
  std::optional<Token> best;
  for (MarkerKind kind : k_kinds) {
    for (bool open : {true, false}) {
      std::string token = std::string(open ? "[" : "[/") + std::string(marker_name(kind)) + "]";
      auto pos = text.find(token, from);
      if (pos != std::string_view::npos && (!best || pos < best->pos)) {
        best = Token{pos, token.size(), kind, open};
      }
    }
  }
  return best;
}

std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

struct Open {
  Token token;
  bool spoiled = false; // nested in another pair, or holding one
};

} // namespace

std::string_view marker_name(MarkerKind kind) {
  switch (kind) {
  case MarkerKind::reply: return "REPLY";
  case MarkerKind::notify: return "NOTIFY";
  case MarkerKind::commune: return "COMMUNE";
  }
  return "REPLY";
}

Markers parse_markers(std::string_view response) {
  Markers out;
  std::vector<Open> open;
  auto name = [](MarkerKind kind) { return "[" + std::string(marker_name(kind)) + "]"; };
  for (auto token = next_token(response, 0); token; token = next_token(response, token->pos + token->size)) {
    if (token->open) {
      if (!open.empty()) {
        for (auto& outer : open) {
          outer.spoiled = true;
        }
      }
      open.push_back(Open{*token, !open.empty()});
      continue;
    }
    if (open.empty() || open.back().token.kind != token->kind) {
      // A stray closing marker inside a pair makes that pair's body unclear too.
      for (auto& outer : open) {
        outer.spoiled = true;
      }
      out.problems.push_back("[/" + std::string(marker_name(token->kind)) + "] closes nothing; ignored");
      continue;
    }
    Open pair = open.back();
    open.pop_back();
    if (pair.spoiled) {
      out.problems.push_back(name(pair.token.kind) + " nested with another pair; not delivered");
      continue;
    }
    std::size_t start = pair.token.pos + pair.token.size;
    std::string body = trimmed(response.substr(start, token->pos - start));
    if (body.empty()) {
      out.problems.push_back(name(pair.token.kind) + " with an empty body; not delivered");
      continue;
    }
    out.pairs.push_back(Marker{pair.token.kind, std::move(body)});
  }
  for (const auto& unclosed : open) {
    out.problems.push_back(name(unclosed.token.kind) + " never closed; not delivered");
  }
  return out;
}

} // namespace vell::psyche
