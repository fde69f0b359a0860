/*
 * Finds the [REPLY], [NOTIFY] and [COMMUNE] pairs in an agent's response, and tells whether a pair
 * only repeats text the agent was given. parse_markers steps from one exact-case token to the next
 * with next_token and keeps a stack of open tokens. An opening seen while another is open, or a
 * stray closing token, spoils every open pair, so only flat pairs with a non-blank body are taken.
 * echoes_quoted compares texts after canonical has collapsed their white space and upper-cased
 * their marker tokens, so a repeat is found whatever its spacing or case.
 */
#include "psyche/markers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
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
  // The earliest match among all six tokens wins, and matching here is case-sensitive; in "x
  // [/NOTIFY] [REPLY]" the closing NOTIFY at 2 comes before REPLY at 12. Each call scans again for
  // all six tokens from `from`.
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

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// `text` with every run of white space made one blank and the marker tokens
// in upper case, so that a repeat is found whatever its spacing or case.
std::string canonical(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (char c : text) {
    if (is_space(c)) {
      space = true;
      continue;
    }
    // Leading white space is dropped and trailing white space is never written, because a blank is
    // emitted only before a following non-space character.
    if (space && !out.empty()) {
      out += ' ';
    }
    space = false;
    out += c;
  }
  for (MarkerKind kind : k_kinds) {
    for (bool open : {true, false}) {
      std::string token = std::string(open ? "[" : "[/") + std::string(marker_name(kind)) + "]";
      // A token is replaced by one of the same length, so the scan positions stay valid while the
      // string is rewritten.
      for (std::size_t at = 0; at + token.size() <= out.size(); ++at) {
        if (out[at] != '[') {
          continue;
        }
        bool same = true;
        for (std::size_t i = 1; i < token.size() && same; ++i) {
          same = std::toupper(static_cast<unsigned char>(out[at + i])) == token[i];
        }
        if (same) {
          out.replace(at, token.size(), token);
        }
      }
    }
  }
  return out;
}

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
      // A new opening spoils every pair already open, and is itself spoiled when it starts inside
      // one. For example, "[REPLY] a [NOTIFY] b [/NOTIFY] [/REPLY]" yields no pair and two
      // problems.
      if (!open.empty()) {
        for (auto& outer : open) {
          outer.spoiled = true;
        }
      }
      open.push_back(Open{*token, !open.empty()});
      continue;
    }
    // A closing token matches only the innermost open pair; on a mismatch the stack is left as it
    // was.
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
    // The body is the text between the two tokens, with space, tab, CR and LF trimmed from both
    // ends.
    std::string body = trimmed(response.substr(start, token->pos - start));
    if (body.empty()) {
      out.problems.push_back(name(pair.token.kind) + " with an empty body; not delivered");
      continue;
    }
    out.pairs.push_back(Marker{pair.token.kind, std::move(body)});
  }
  // Pairs still open at the end are reported in the order they were opened.
  for (const auto& unclosed : open) {
    out.problems.push_back(name(unclosed.token.kind) + " never closed; not delivered");
  }
  return out;
}

bool echoes_quoted(const Marker& marker, const std::vector<std::string>& quoted) {
  const std::string open = "[" + std::string(marker_name(marker.kind)) + "]";
  const std::string close = "[/" + std::string(marker_name(marker.kind)) + "]";
  const std::string body = canonical(marker.body);
  std::vector<std::string> needles;
  // There are four needles: the body with or without one blank on each side. canonical turns any
  // white space around the body into at most one blank, so these four cover every spacing.
  for (const char* before : {"", " "}) {
    for (const char* after : {"", " "}) {
      std::string needle = open;
      needle.append(before).append(body).append(after).append(close);
      needles.push_back(std::move(needle));
    }
  }
  for (const auto& text : quoted) {
    // A text without '[' cannot hold a marker token, so canonical is skipped for it.
    if (text.find('[') == std::string::npos) {
      continue;
    }
    const std::string hay = canonical(text);
    for (const auto& needle : needles) {
      if (std::search(hay.begin(), hay.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
          hay.end()) {
        return true;
      }
    }
  }
  return false;
}

} // namespace vell::psyche
