// A commune event carries its body on one line between tags the Psyche reads,
// so the encoded body may hold no line break, no quote and no angle bracket but
// those of "<br>". Decoding it as the Psyche runtime does (decode_event_body:
// "<br>" to a line feed, then &lt; &gt; &quot; and &amp; last) gives back the
// body as written, except that line breaks at the very end are dropped and
// each CR LF pair or lone CR inside becomes one LF. That normalised body is all the encoding depends on,
// so two bodies encode alike exactly when they normalise alike.
#include "core/event.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using vell_fuzz::check;

namespace {

// The body without its final line breaks, every CR LF or lone CR made one LF.
std::string normalised(std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
    body.remove_suffix(1);
  }
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') {
        ++i;
      }
      out += '\n';
    } else {
      out += body[i];
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string encoded = vell::encode_event_body(body);

  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '<') {
      check(encoded.compare(i, 4, "<br>") == 0, "an encoded body holds a '<' that does not start \"<br>\"");
      i += 3;
      continue;
    }
    check(std::string_view("\n\r\"<>").find(encoded[i]) == std::string_view::npos,
          "an encoded body holds a line break, a quote or an angle bracket");
  }
  check(vell::decode_event_body(encoded) == normalised(body),
        "decoding an encoded body does not give back the normalised body");
  check(vell::encode_event_body(normalised(body)) == encoded, "the encoding depends on more than the normalised body");

  const std::string self = "communer";
  const std::string timestamp = "2026-12-11T17:00:00Z";
  check(vell::commune_event(self, timestamp, body) ==
            "<EVENT type=\"commune\" from=\"" + self + "\" timestamp=\"" + timestamp + "\">" + encoded + "</EVENT>",
        "a commune event is not its encoded body between the event tags");
  return 0;
}
