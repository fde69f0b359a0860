// The runtime routes what an agent saved by splitting it into its slices: a
// body it takes must stand in the text exactly between its own tags and hold
// no slice tag; text it calls no envelope holds no slice tag at all.
#include "fuzz_check.hpp"
#include "psyche/envelope.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using vell::psyche::EnvelopeStatus;
using vell_fuzz::check;

namespace {

bool holds_tag(std::string_view text) {
  for (const char* tag : {"<live-context>", "</live-context>", "<project-context>", "</project-context>"}) {
    if (text.find(tag) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = vell::psyche::split_envelope(text);
  switch (read.status) {
  case EnvelopeStatus::none: check(!holds_tag(text), "text holding a slice tag was taken for no envelope"); break;
  case EnvelopeStatus::malformed: check(!read.problem.empty(), "a malformed envelope without a reason"); break;
  case EnvelopeStatus::ok: {
    const auto& e = read.envelope;
    check(e.live || e.project, "an envelope without a slice");
    if (e.live) {
      check(!holds_tag(*e.live), "a live slice holds a slice tag");
      check(text.find("<live-context>" + *e.live + "</live-context>") != std::string_view::npos,
            "a live slice is not what stands between its tags");
    }
    if (e.project) {
      check(!holds_tag(*e.project), "a project slice holds a slice tag");
      check(text.find("<project-context>" + *e.project + "</project-context>") != std::string_view::npos,
            "a project slice is not what stands between its tags");
    }
    break;
  }
  }
  return 0;
}
