// The two-slice envelope an agent writes its context in:
//
//   <live-context>
//   cross-project context
//   </live-context>
//   <project-context>
//   context of the current project
//   </project-context>
//
// Each slice at most once, in either order, siblings never nested, the
// opening tags bare, and nothing but white space outside them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vell::psyche {

struct Envelope {
  std::optional<std::string> live;    // the body of <live-context>, as written
  std::optional<std::string> project; // the body of <project-context>, as written
};

enum class EnvelopeStatus {
  none,      // no slice tag at all: not an envelope
  ok,        // a well-formed envelope
  malformed, // slice tags, but not an envelope: `problem` says why
};

struct EnvelopeRead {
  EnvelopeStatus status = EnvelopeStatus::none;
  Envelope envelope;
  std::string problem;
};

EnvelopeRead split_envelope(std::string_view text);

// A body with the white space around it removed; empty for the empty pair.
std::string slice_text(std::string_view body);

} // namespace vell::psyche
