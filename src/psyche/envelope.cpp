/*
 * Parses the two-slice envelope by scanning for slice tags in order. next_tag finds the earliest
 * opening or closing tag of either slice at or after a position. split_envelope takes the tags in
 * pairs and requires that only white space lies outside them. It stops at the first breach with a
 * malformed result that names the problem. Text with no tag at all comes back with status none.
 */
#include "psyche/envelope.hpp"

#include <array>

namespace vell::psyche {
namespace {

struct Tag {
  // pos is where the '<' stands; size runs through the closing '>'.
  std::size_t pos;
  std::size_t size;
  bool live;
  bool open;
  bool attributes; // an opening tag with something after the name
};

constexpr std::string_view k_names[2] = {"project-context", "live-context"};

// The next slice tag at or after `from`.
std::optional<Tag> next_tag(std::string_view text, std::size_t from) {
  std::optional<Tag> best;
  for (bool live : {false, true}) {
    std::string_view name = k_names[live ? 1 : 0];
    for (bool open : {true, false}) {
      std::string prefix = std::string(open ? "<" : "</") + std::string(name);
      // Each of the four prefixes is searched on its own and the earliest match wins; each search
      // stops at its first real tag, since a later one of that kind cannot be earlier.
      for (auto pos = text.find(prefix, from); pos != std::string_view::npos; pos = text.find(prefix, pos + 1)) {
        std::size_t after = pos + prefix.size();
        if (after < text.size() && text[after] == '>') {
          if (!best || pos < best->pos) {
            best = Tag{pos, prefix.size() + 1, live, open, false};
          }
          break;
        }
        // Only an opening tag may carry attributes: "</live-context x>" is passed over and the
        // search goes on.
        if (open && after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\n')) {
          auto close = text.find('>', after);
          // With no '>' the tag runs to the end of the text; split_envelope then rejects it for
          // its attributes.
          std::size_t size = (close == std::string_view::npos ? text.size() : close + 1) - pos;
          if (!best || pos < best->pos) {
            best = Tag{pos, size, live, open, true};
          }
          break;
        }
        // A longer name ("<live-contexts>") is no tag of ours: look further.
      }
    }
  }
  return best;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

EnvelopeRead malformed(std::string problem) {
  EnvelopeRead read;
  read.status = EnvelopeStatus::malformed;
  read.problem = std::move(problem);
  return read;
}

std::string tag_name(bool live) {
  return "<" + std::string(k_names[live ? 1 : 0]) + ">";
}

} // namespace

EnvelopeRead split_envelope(std::string_view text) {
  EnvelopeRead read;
  std::size_t at = 0;
  bool any = false;
  // `at` is the end of the last closed slice; each round checks the gap between it and the next
  // tag.
  for (auto tag = next_tag(text, 0); tag; tag = next_tag(text, at)) {
    any = true;
    if (!blank(text.substr(at, tag->pos - at))) {
      return malformed("text outside the slices");
    }
    if (!tag->open) {
      return malformed("a closing tag with no slice open");
    }
    if (tag->attributes) {
      return malformed(tag_name(tag->live) + " written with attributes");
    }
    std::optional<std::string>& slot = tag->live ? read.envelope.live : read.envelope.project;
    if (slot) {
      return malformed(tag_name(tag->live) + " twice");
    }
    std::size_t body_start = tag->pos + tag->size;
    // The very next tag must close this slice: an opening tag or one of the other slice means
    // nesting or a crossed pair.
    auto inner = next_tag(text, body_start);
    if (!inner) {
      return malformed(tag_name(tag->live) + " never closed");
    }
    if (inner->open || inner->live != tag->live) {
      return malformed(tag_name(tag->live) + " holds another slice tag");
    }
    // The body is kept as written, white space included; slice_text trims it when needed.
    slot = std::string(text.substr(body_start, inner->pos - body_start));
    at = inner->pos + inner->size;
  }
  // No tag anywhere: the status stays none and the text is no envelope.
  if (!any) {
    return read;
  }
  if (!blank(text.substr(at))) {
    return malformed("text outside the slices");
  }
  read.status = EnvelopeStatus::ok;
  return read;
}

std::string slice_text(std::string_view body) {
  auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  // Example: "  \n ab c\n" gives "ab c".
  return std::string(body.substr(first, body.find_last_not_of(" \t\r\n") - first + 1));
}

} // namespace vell::psyche
