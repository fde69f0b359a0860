/*
 * Tests parse_record and serialize_record, which convert a perch record between one-line JSON text
 * and a PerchRecord. parse_record returns a variant holding either the record or a reason string.
 * parsed() unwraps that variant, and expect_same_record() compares every field, including unknown
 * keys kept in extra. The tests cover key order, worker detection, preserved unknown keys,
 * malformed and deeply nested input, the full range of pid values, and agreement between
 * parse_record's quick reading and parse_record_as_json. They also check how output escapes
 * characters and replaces invalid UTF-8.
 */
#include "core/record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell {
namespace {

using namespace std::string_literals;

// The record, failing the test with the reason when there is none.
PerchRecord parsed(std::string_view text) {
  // On a reason it adds a nonfatal failure and returns a default record, so the calling test keeps
  // running and its field checks fail as well.
  auto result = parse_record(text);
  if (const auto* problem = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << "parse_record refused " << text << ": " << *problem;
    return {};
  }
  return std::get<PerchRecord>(result);
}

// extra is compared through dump(), so key order and nested values must match exactly.
void expect_same_record(const PerchRecord& a, const PerchRecord& b) {
  EXPECT_EQ(a.vell_id, b.vell_id);
  EXPECT_EQ(a.pid, b.pid);
  EXPECT_EQ(a.pid_start, b.pid_start);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.started, b.started);
  EXPECT_EQ(a.session_id, b.session_id);
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.cwd, b.cwd);
  EXPECT_EQ(a.parent, b.parent);
  EXPECT_EQ(a.extra.dump(), b.extra.dump());
}

// The same six fields in two key orders. serialize_record must write both back exactly as
// k_order_a.
const std::string k_order_a =
    R"({"vell_id":"x","pid":1,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"s","state":"listener"})";
const std::string k_order_b =
    R"({"vell_id":"x","started":"2026-01-01T00:00:00Z","mode":"listen","pid":1,"session_id":"s","state":"listener"})";

TEST(ParseRecord, ReadsBothKeyOrdersFoundOnDiskAsOneRecord) {
  PerchRecord a = parsed(k_order_a);
  PerchRecord b = parsed(k_order_b);
  EXPECT_EQ(a.vell_id, "x");
  EXPECT_EQ(a.pid, 1u);
  // An absent pid_start reads as nullopt rather than zero.
  EXPECT_EQ(a.pid_start, std::nullopt);
  EXPECT_EQ(a.mode, "listen");
  EXPECT_EQ(a.started, "2026-01-01T00:00:00Z");
  EXPECT_EQ(a.session_id, "s");
  EXPECT_EQ(a.state, "listener");
  EXPECT_FALSE(a.is_worker());
  EXPECT_TRUE(a.extra.empty());
  expect_same_record(a, b);
  // Written back in the one fixed order, whichever order was read.
  EXPECT_EQ(serialize_record(a), k_order_a);
  EXPECT_EQ(serialize_record(b), k_order_a);
}

TEST(ParseRecord, AWorkingStateMarksAWorker) {
  PerchRecord record = parsed(R"({"state":"working","vell_id":"p-w1","parent":"p"})");
  EXPECT_TRUE(record.is_worker());
  EXPECT_EQ(record.parent, "p");
  // An absent pid reads as 0, unlike pid_start.
  EXPECT_EQ(record.pid, 0u);
}

TEST(ParseRecord, KeepsUnknownKeysInOrderThroughSerialize) {
  PerchRecord record =
      parsed(R"({"future":{"a":[1,2]},"vell_id":"x","pid":7,"note":"keep me","mode":"listen","z":null})");
  // Unknown keys keep their relative order from the input.
  EXPECT_EQ(record.extra.dump(), R"({"future":{"a":[1,2]},"note":"keep me","z":null})");
  // Known keys come first, in fixed order and with defaults filled in: empty started and
  // session_id, mode listen, state listener. cwd, parent and pid_start are left out when unset,
  // and extra follows.
  EXPECT_EQ(serialize_record(record), R"({"vell_id":"x","pid":7,"mode":"listen","started":"","session_id":"",)"
                                      R"("state":"listener","future":{"a":[1,2]},"note":"keep me","z":null})");
}

TEST(ParseRecord, RefusesMalformedRecordsWithAReasonAndNeverThrows) {
  // Each pair is an input and its exact reason. Invalid UTF-8 counts as invalid JSON. A fraction,
  // exponent form, boolean, null or 2^64 in pid all give the same pid reason. An empty vell_id is
  // treated as missing.
  const std::pair<std::string, std::string> cases[] = {
      {"", "not valid JSON"},
      {"not json", "not valid JSON"},
      {R"({"vell_id":"x")", "not valid JSON"},
      {R"({"vell_id":"x"} trailing)", "not valid JSON"},
      {"{\"vell_id\":\"\xff\"}", "not valid JSON"},
      {R"(["vell_id","x"])", "not a JSON object"},
      {R"("x")", "not a JSON object"},
      {"null", "not a JSON object"},
      {"42", "not a JSON object"},
      {R"({"vell_id":"x","pid":"1"})", "'pid' is not a non-negative integer"},
      {R"({"vell_id":"x","pid":-1})", "'pid' is not a non-negative integer"},
      {R"({"vell_id":"x","pid":1.5})", "'pid' is not a non-negative integer"},
      {R"({"vell_id":"x","pid":1e3})", "'pid' is not a non-negative integer"},
      // 2^64 does not fit: refused rather than wrapped to 0.
      {R"({"vell_id":"x","pid":18446744073709551616})", "'pid' is not a non-negative integer"},
      {R"({"vell_id":"x","pid":true})", "'pid' is not a non-negative integer"},
      {R"({"vell_id":"x","pid":null})", "'pid' is not a non-negative integer"},
      {R"({"vell_id":"x","pid_start":-5})", "'pid_start' is not a non-negative integer"},
      {R"({"vell_id":5})", "'vell_id' is not a string"},
      {R"({"vell_id":"x","mode":["listen"]})", "'mode' is not a string"},
      {R"({"vell_id":"x","cwd":{}})", "'cwd' is not a string"},
      {R"({"vell_id":"x","parent":1})", "'parent' is not a string"},
      {R"({"pid":1,"mode":"listen"})", "'vell_id' is missing"},
      {R"({"vell_id":""})", "'vell_id' is missing"},
      {"{}", "'vell_id' is missing"},
  };
  // Kept keys are written back out recursively: nesting that would
  // overflow the stack there is refused when the record is read.
  const std::string deep_extra = std::string(100'000, '[') + std::string(100'000, ']');
  // A kept value and a bare array, each nested 100000 deep, both give the depth reason. For the
  // array, that reason wins over "not a JSON object".
  const std::pair<std::string, std::string> deep_cases[] = {
      {R"({"vell_id":"x","a":)" + deep_extra + "}", "nested deeper than 32 levels"},
      {std::string(100'000, '[') + std::string(100'000, ']'), "nested deeper than 32 levels"},
  };
  for (const auto& [text, reason] : deep_cases) {
    auto result = parse_record(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), reason);
  }
  // Thirty levels is under the 32-level limit, so it is accepted, and its serialized form must
  // parse again.
  const std::string kept = R"({"vell_id":"x","a":)" + std::string(30, '[') + std::string(30, ']') + "}";
  auto shallow = parse_record(kept);
  ASSERT_TRUE(std::holds_alternative<PerchRecord>(shallow)) << std::get<std::string>(shallow);
  EXPECT_EQ(parse_record(serialize_record(std::get<PerchRecord>(shallow))).index(), 0u);

  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    ParsedRecord result;
    // result is declared first so that the assignment can sit inside ASSERT_NO_THROW.
    ASSERT_NO_THROW(result = parse_record(text));
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), reason);
  }
}

TEST(ParseRecord, KeepsEveryPidValueExactly) {
  // Zero, one, 2^32-1, 2^63 and 2^64-1 must survive parsing and serializing exactly, for both pid
  // and pid_start.
  for (const std::string& pid : {"0"s, "1"s, "4294967295"s, "9223372036854775808"s, "18446744073709551615"s}) {
    SCOPED_TRACE(pid);
    const std::string text = R"({"vell_id":"x","pid":)" + pid + R"(,"pid_start":)" + pid + "}";
    PerchRecord record = parsed(text);
    EXPECT_EQ(record.pid, std::stoull(pid));
    EXPECT_EQ(record.pid_start, std::stoull(pid));
    // Checks the exact digits written, not only the value parsed back.
    EXPECT_NE(serialize_record(record).find(R"("pid":)" + pid + ","), std::string::npos) << serialize_record(record);
    EXPECT_EQ(parsed(serialize_record(record)).pid, std::stoull(pid));
  }
}

// Records vell wrote are read without the JSON parser; every text, plain or
// near it, must be read exactly as the parser reads it.
TEST(ParseRecord, TheQuickReadingAgreesWithTheJsonParser) {
  // Sets every known field, with spaces inside session_id and cwd and an 18-digit pid_start.
  const std::string plain =
      R"({"vell_id":"a-w1","pid":42,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"s 1",)"
      R"("state":"working","cwd":"/home/a b","parent":"a","pid_start":123456789012345678})";
  // Leading zeros, a negative number, duplicate keys, whitespace, escapes, non-ASCII text, a raw
  // tab, 19 digits, unknown keys, trailing space, a trailing comma, an empty id and an empty value
  // are all places where a fast reader could part from a JSON parser.
  const std::string cases[] = {
      plain,
      R"({"vell_id":"x"})",
      R"({"vell_id":"x","pid":01})", // no leading zeros in JSON
      R"({"vell_id":"x","pid":-1})",
      R"({"vell_id":"x","pid":1,"pid":2})", // a key twice
      R"({"vell_id":"x", "pid":1})",        // whitespace
      R"({"vell_id":"x","cwd":"a"b"})",     // an escape
      R"({"vell_id":"x","cwd":"é"})",
      "{\"vell_id\":\"x\",\"cwd\":\"\xc3\xa9\"}",     // UTF-8
      "{\"vell_id\":\"x\",\"cwd\":\"a\tb\"}",         // a raw control character
      R"({"vell_id":"x","pid":1234567890123456789})", // 19 digits
      R"({"vell_id":"x","extra":1})",
      R"({"vell_id":"x","pid":1})",
      R"({"vell_id":"x","pid":1} )",
      R"({"vell_id":"x",})",
      R"({"vell_id":"","pid":1})",
      R"({"vell_id":"x","pid":})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto quick = parse_record(text);
    auto json = parse_record_as_json(text);
    // Checking the same alternative first makes the std::get calls below unable to throw.
    ASSERT_EQ(quick.index(), json.index());
    if (const auto* record = std::get_if<PerchRecord>(&quick)) {
      expect_same_record(*record, std::get<PerchRecord>(json));
    } else {
      EXPECT_EQ(std::get<std::string>(quick), std::get<std::string>(json));
    }
  }
  // The main entry point on plain must match the JSON parser field by field, and keep the 18-digit
  // pid_start exact.
  expect_same_record(parsed(plain), std::get<PerchRecord>(parse_record_as_json(plain)));
  EXPECT_EQ(parsed(plain).pid_start, 123456789012345678u);
}

TEST(SerializeRecord, WritesCompactJsonInFixedOrderThatRoundTrips) {
  PerchRecord record;
  record.vell_id = "p-w1";
  record.pid = 4294967295u;
  record.pid_start = 123456;
  record.started = "2026-02-03T04:05:06Z";
  record.session_id = "sess";
  record.state = std::string(k_state_working);
  // The quotes and the tab must be written escaped as \" and \t and read back unchanged.
  record.cwd = "/home/u/dir with \"quotes\" and\ttab";
  record.parent = "p";
  // A key set directly in extra is written after all known keys.
  record.extra["later"] = "kept";

  const std::string text = serialize_record(record);
  EXPECT_EQ(text, R"({"vell_id":"p-w1","pid":4294967295,"mode":"listen","started":"2026-02-03T04:05:06Z",)"
                  R"("session_id":"sess","state":"working","cwd":"/home/u/dir with \"quotes\" and\ttab",)"
                  R"("parent":"p","pid_start":123456,"later":"kept"})");
  expect_same_record(parsed(text), record);
}

TEST(SerializeRecord, ReplacesInvalidUtf8InsteadOfThrowing) {
  PerchRecord record;
  record.vell_id = "x";
  // Two bytes that are not valid UTF-8. Each must be replaced by U+FFFD (bytes EF BF BD) rather
  // than cause a throw.
  record.cwd = "/tmp/\xff\xfe";
  std::string text;
  ASSERT_NO_THROW(text = serialize_record(record));
  PerchRecord back = parsed(text);
  EXPECT_EQ(back.vell_id, "x");
  EXPECT_EQ(back.cwd, "/tmp/\xef\xbf\xbd\xef\xbf\xbd"); // two U+FFFD
}

} // namespace
} // namespace vell
