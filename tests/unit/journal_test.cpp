// Reading the journal: backwards (in pieces from the end) and forwards must
// see the same lines, whatever their lengths against the pieces, across the
// files of a rotation, with torn and garbage lines among them; and a line
// appended after a torn one stays whole.
#include "core/journal.hpp"

#include "core/store.hpp"
#include "os/rotating_log.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vell {
namespace {

using vell_test::write_bytes;

class JournalReadingTest : public ::testing::Test {
protected:
  vell_test::TempDir m_dir;
  std::string m_root = m_dir / "root";
  Store m_store{m_root};
  std::string m_journal = m_root + "/journal";

  std::vector<std::string> forwards(std::size_t& skipped) {
    std::vector<std::string> seen;
    skipped = read_journal(m_store, [&](const JournalEvent& e) { seen.push_back(e.text("n")); }).skipped;
    return seen;
  }

  std::vector<std::string> backwards(std::size_t& skipped) {
    std::vector<std::string> seen;
    skipped = read_journal_backwards(m_store, [&](const JournalEvent& e) {
                seen.insert(seen.begin(), e.text("n"));
                return true;
              }).skipped;
    return seen;
  }
};

// Lines from a few bytes to several pieces long (a piece is 64 KiB), written
// through the rotating log so that they spread over several files.
TEST_F(JournalReadingTest, BackwardsAndForwardsSeeTheSameLinesWhateverTheirLengths) {
  std::mt19937 random(7);
  std::vector<std::size_t> lengths = {0, 1, 65'000, 65'536, 65'537, 200'000, 3, 131'072};
  for (int i = 0; i < 300; ++i) {
    lengths.push_back(std::uniform_int_distribution<std::size_t>(0, 9'000)(random));
  }
  std::filesystem::create_directories(m_root);
  os::RotatingLog log(m_journal, "journal", 256 * 1024, 8);
  std::vector<std::string> written;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::string n = std::to_string(i);
    nlohmann::ordered_json line{
        {"t", "2026-12-13T10:00:00.000000Z"}, {"event", "noted"}, {"n", n}, {"pad", std::string(lengths[i], 'x')}};
    auto ec = log.append(line.dump() + "\n");
    ASSERT_FALSE(ec) << ec.message();
    written.push_back(n);
  }
  ASSERT_TRUE(std::filesystem::exists(m_journal + "/journal.3.jsonl")) << "too few rotations to show anything";

  std::size_t skipped_forwards = 0;
  std::size_t skipped_backwards = 0;
  auto seen_forwards = forwards(skipped_forwards);
  auto seen_backwards = backwards(skipped_backwards);
  EXPECT_EQ(seen_forwards, seen_backwards);
  EXPECT_EQ(skipped_forwards, 0u);
  EXPECT_EQ(skipped_backwards, 0u);
  ASSERT_FALSE(seen_forwards.empty());
  // What the files still hold is the newest lines, in order, none missing.
  std::vector<std::string> newest(written.end() - static_cast<std::ptrdiff_t>(seen_forwards.size()), written.end());
  EXPECT_EQ(seen_forwards, newest);
}

// A torn line (a writer that died mid-line), garbage and empty lines: both
// readings skip and count the same, and the next append starts a line of
// its own, so only the torn one is lost.
TEST_F(JournalReadingTest, TornAndGarbageLinesAreSkippedAlikeAndTheNextLineIsWhole) {
  std::filesystem::create_directories(m_journal);
  const std::string big(70'000, 'g'); // garbage longer than a piece
  write_bytes(m_journal + "/journal.jsonl", "{\"event\":\"a\",\"n\":\"1\"}\n"
                                            "not json\n"
                                            "\n" +
                                                big +
                                                "\n"
                                                "{\"event\":\"b\",\"n\":\"2\"}\n"
                                                "{\"event\":\"c\",\"n\":");
  std::size_t skipped = 0;
  EXPECT_EQ(backwards(skipped), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(skipped, 2u);
  EXPECT_EQ(forwards(skipped), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(skipped, 2u);

  os::RotatingLog log(m_journal, "journal", 8 * 1024 * 1024, 8);
  ASSERT_FALSE(log.append("{\"event\":\"d\",\"n\":\"3\"}\n"));
  EXPECT_EQ(backwards(skipped), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(skipped, 3u); // the torn line is now a garbage line of its own
  EXPECT_EQ(forwards(skipped), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(skipped, 3u);
}

// A backward reading stops where its visitor says, reading no further back.
TEST_F(JournalReadingTest, ABackwardReadingStopsWhenAsked) {
  std::filesystem::create_directories(m_journal);
  write_bytes(m_journal + "/journal.1.jsonl", "this older file is never parsed\n");
  write_bytes(m_journal + "/journal.jsonl", "{\"n\":\"1\"}\n{\"n\":\"2\"}\n{\"n\":\"3\"}\n");
  std::vector<std::string> seen;
  auto reading = read_journal_backwards(m_store, [&](const JournalEvent& e) {
    seen.push_back(e.text("n"));
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(reading.skipped, 0u);
}

} // namespace
} // namespace vell
