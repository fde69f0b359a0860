// The marker pairs an agent's response carries: [REPLY] ... [/REPLY],
// [NOTIFY] ... [/NOTIFY] and [COMMUNE] ... [/COMMUNE]. Text outside a pair
// goes nowhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vell::psyche {

enum class MarkerKind { reply, notify, commune };

std::string_view marker_name(MarkerKind kind); // "REPLY", "NOTIFY", "COMMUNE"

struct Marker {
  MarkerKind kind;
  std::string body; // without the white space around it
};

struct Markers {
  std::vector<Marker> pairs;         // the well-formed pairs with a body, in order
  std::vector<std::string> problems; // what was not taken, one line each
};

// The pairs of `response`, in order. A pair opened inside another, one that
// holds another marker, one never closed, a closing marker with nothing open
// and an empty body are not taken; each is named in `problems`.
Markers parse_markers(std::string_view response);

// Whether `marker` only repeats a pair that one of `quoted` holds (the
// texts the agent's input quoted, as their senders wrote them): the same
// kind, with the same body but for white space. Such a pair is the sender's
// words, never the agent's, and is not delivered.
bool echoes_quoted(const Marker& marker, const std::vector<std::string>& quoted);

} // namespace vell::psyche
