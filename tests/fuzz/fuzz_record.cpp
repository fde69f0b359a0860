// info.json is read back from a directory any process of the user can write:
// parse_record must never throw on it, and a record it accepts must come back
// whole from the text vell writes for it. Writing is a fixed point after one
// round: reading and writing that text again gives the same text. Plain
// records are read without the JSON parser; it must read them the same.
#include "core/record.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

using vell_fuzz::check;
using vell_fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // An exception escaping here is a finding: libFuzzer reports it as a crash.
  auto parsed = vell::parse_record(text);
  const auto* record = std::get_if<vell::PerchRecord>(&parsed);
  if (record == nullptr) {
    check(!std::get<std::string>(parsed).empty(), "a refused record gives no reason");
    return 0;
  }
  check(!record->vell_id.empty(), "an accepted record has no vell_id");
  // The quick reading of plain records and the JSON parser agree.
  auto as_json = vell::parse_record_as_json(text);
  const auto* json_record = std::get_if<vell::PerchRecord>(&as_json);
  if (json_record == nullptr) {
    fail("a record read is refused by the JSON parser: " + std::get<std::string>(as_json));
  }
  check(vell::serialize_record(*json_record) == vell::serialize_record(*record),
        "the quick reading and the JSON parser read the record differently");

  const std::string written = vell::serialize_record(*record);
  auto reread = vell::parse_record(written);
  const auto* again = std::get_if<vell::PerchRecord>(&reread);
  if (again == nullptr) {
    fail("the text written for a record is refused: " + std::get<std::string>(reread));
  }
  // Strings read from JSON are valid UTF-8, so writing replaces none of them.
  check(again->vell_id == record->vell_id && again->pid == record->pid && again->pid_start == record->pid_start &&
            again->mode == record->mode && again->started == record->started &&
            again->session_id == record->session_id && again->state == record->state && again->cwd == record->cwd &&
            again->parent == record->parent,
        "a field of the record changed on the way through its written text");
  check(vell::serialize_record(*again) == written, "writing the record read back gives other text");
  return 0;
}
