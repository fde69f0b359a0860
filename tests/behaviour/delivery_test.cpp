// Filing and handing out: many senders against one listener, bodies kept byte
// for byte, the size limits, and an arrival counter that fell behind.
#include "behaviour_support.hpp"
#include "support/counter_states.hpp"

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <map>
#include <thread>

namespace vell_behaviour {
namespace {

using DeliveryTest = VellTest;

// Bodies of different sizes (up to ~112 KiB, more than a pipe holds) so that
// a listener that could see a partly written message prints a short body.
std::string concurrent_body(int sender, int number) {
  // The head carries sender and number as "S<sender>-M<number>", which the check below parses
  // back. For example, sender 3, message 10 gives "S3-M10".
  std::string head = "S" + std::to_string(sender) + "-M" + std::to_string(number);
  // Padding cycles through eight sizes in steps of 16 KiB by number modulo 8. Message 10 gets 2 ×
  // 16 KiB = 32 KiB, message 7 the largest, 112 KiB, and messages 0, 8, 16… get none.
  auto padding = static_cast<std::size_t>((number % 8) * 16 * 1024);
  // The fill letter is 'a' plus the sender, so bytes from another sender's body would break the
  // full comparison. No newline is ever added, as parse_one_line_messages needs.
  return head + ":" + std::string(padding, static_cast<char>('a' + sender));
}

// Order is only checked per sender, because deliveries from different sender threads may
// interleave in any way.
TEST_F(DeliveryTest, ManySendersOneListenerEachMessageOnceInSenderOrder) {
  constexpr int k_senders = 8;
#ifdef VELL_SANITIZED
  // A sanitized vell takes a tenth of a second of CPU to start: fewer
  // messages, the same eight senders racing one listener.
  constexpr int k_per_sender = 20;
  constexpr auto k_all_read = std::chrono::seconds(100);
#else
  constexpr int k_per_sender = 40;
  constexpr auto k_all_read = std::chrono::seconds(30);
#endif
  ASSERT_TRUE(setup("hub"));
  auto listener = start_ready_poll("hub");
  ASSERT_NE(listener, nullptr);

  // The count is atomic because every thread bumps it. Each thread appends only to its own slot of
  // `failures`, so those strings need no lock.
  std::atomic<int> failed_sends{0};
  std::vector<std::string> failures(k_senders);
  std::vector<std::thread> senders;
  for (int s = 0; s < k_senders; ++s) {
    senders.emplace_back([this, s, &failed_sends, &failures] {
      for (int m = 0; m < k_per_sender; ++m) {
        std::string error;
        // When the child cannot be run, `result` is empty and `error` holds the reason, which the
        // failure text uses instead of the exit status.
        auto result = vell_test::run_to_completion(options(VELL_EXE, {"deliver", "hub", "s" + std::to_string(s)}),
                                                   concurrent_body(s, m), error, k_liveness);
        if (!result || !result->status.success()) {
          ++failed_sends;
          failures[static_cast<std::size_t>(s)] +=
              "M" + std::to_string(m) + ": " + (result ? result->status.describe() + " " + result->err : error) + "\n";
        }
      }
    });
  }
  // The listener reads while the senders are still filing. Its result is asserted only after every
  // thread has joined, since returning early would destroy threads that are still joinable.
  auto read = listener->read_messages(k_senders * k_per_sender, k_all_read);
  for (auto& thread : senders) {
    thread.join();
  }
  // The lambda joins every sender's failure lines into one message, shown only when some send
  // failed.
  ASSERT_EQ(failed_sends.load(), 0) << [&] {
    std::string all;
    for (const auto& f : failures) {
      all += f;
    }
    return all;
  }();
  ASSERT_TRUE(read);

  auto messages = parse_one_line_messages(listener->output());
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(k_senders * k_per_sender));
  // Maps each sender name to the number it should send next. operator[] starts an unseen sender at
  // 0, its first message number.
  std::map<std::string, int> next_of_sender;
  for (const auto& message : messages) {
    auto dash = message.body.find("-M");
    auto colon = message.body.find(':');
    ASSERT_TRUE(message.body.size() > 1 && dash != std::string::npos && colon != std::string::npos)
        << "not a body that was sent: '" << message.body.substr(0, 40) << "'";
    // substr(1, dash - 1) skips the leading 'S'. For "S3-M10:…", dash is 2 and colon is 6, giving
    // sender "3" and number substr(4, 2) = "10".
    int sender = std::stoi(message.body.substr(1, dash - 1));
    int number = std::stoi(message.body.substr(dash + 2, colon - dash - 2));
    EXPECT_EQ(message.sender, "s" + std::to_string(sender));
    // Exactly the next one of this sender: a repeat, a gap or a swap fails here.
    int& expected = next_of_sender[message.sender];
    EXPECT_EQ(number, expected) << "from " << message.sender;
    expected = number + 1;
    // The full body is compared, so a message handed out while partly written shows up as a short
    // or wrong body.
    EXPECT_EQ(message.body, concurrent_body(sender, number)) << "body of S" << sender << "-M" << number;
  }
  // Every sender must have reached k_per_sender, so messages missing from the end of a sender's
  // run fail here.
  for (int s = 0; s < k_senders; ++s) {
    EXPECT_EQ(next_of_sender["s" + std::to_string(s)], k_per_sender) << "messages of s" << s;
  }

  // A terminated listener is expected to exit with success status.
  listener->send_signal(SIGTERM);
  auto status = listener->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  // The output length must equal the sum of the parsed messages' handed_out sizes, so any trailing
  // partial message or extra text fails.
  EXPECT_EQ(listener->output().size(), [&] {
    std::size_t total = 0;
    for (const auto& m : messages) {
      total += handed_out(m.body, m.sender).size();
    }
    return total;
  }()) << "poll printed more after the last message";
  // Once the listener has exited, its ready marker must be gone and every message must have left
  // the inbox.
  EXPECT_FALSE(fs::exists(perch_dir("hub") / "ready")) << "the ready marker outlived the listener";
  EXPECT_TRUE(names_in(inbox("hub")).empty());
}

// Bytes 0 through 255 in order; the body ends with 0xFF, so it has no final newline.
std::string all_byte_values() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) {
    bytes += static_cast<char>(value);
  }
  return bytes;
}

TEST_F(DeliveryTest, BodiesComeBackByteForByte) {
  struct Case {
    const char* name;
    std::string body;
  };
  // A byte pattern that changes along the body, not a constant fill, so a dropped or shifted chunk
  // alters the content.
  std::string five_mib(5 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < five_mib.size(); ++i) {
    five_mib[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  }
  const std::vector<Case> cases = {
      {"all 256 byte values, ending without a newline", all_byte_values()},
      {"invalid UTF-8", std::string("\xC3\x28 \xFF\xFE \xED\xA0\x80 \xF8\x88\x80\x80\x80\n")},
      {"a NUL in the middle", std::string("before\0after\n", 13)},
      {"no final newline", "last line without newline"},
      {"final newline", "line one\nline two\n"},
      {"only a newline", "\n"},
      {"CRLF and a reply-line lookalike", "x\r\n__REPLY_TO__:mallory\r\n"},
      {"5 MiB", five_mib},
  };
  ASSERT_TRUE(setup("bin"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(deliver("bin", "sender.1", c.body));
    // Each case is drained before the next is delivered, so every poll prints exactly one message.
    auto polled = vell({"poll", "bin", "--once"});
    ASSERT_EQ(polled.status.code, k_exit_ok) << polled.err;
    // Compared as a flag first: a 5 MiB mismatch must not flood the log.
    bool same = polled.out == handed_out(c.body, "sender.1");
    EXPECT_TRUE(same) << "printed " << polled.out.size() << " bytes, expected "
                      << handed_out(c.body, "sender.1").size();
    EXPECT_TRUE(names_in(inbox("bin")).empty());
  }
}

TEST_F(DeliveryTest, BodyOfExactlyTheLimitIsFiledAndHandedOutWhole) {
  // Exactly 64 MiB; the refusal case below shows that one byte more is rejected.
  std::string body(64 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 7 + i / 65521) & 0xFF);
  }
  // The last byte is 'x', so handed_out appends the newline that poll adds.
  body.back() = 'x';
  ASSERT_TRUE(setup("big"));
  auto sent = vell({"deliver", "big", "s"}, body);
  ASSERT_EQ(sent.status.code, k_exit_ok) << sent.err;
  auto names = names_in(inbox("big"));
  // One file whose size equals the body: the inbox file holds the body alone, with nothing added.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(fs::file_size(inbox("big") / names[0]), body.size());

  auto polled = vell({"poll", "big", "--once"});
  ASSERT_EQ(polled.status.code, k_exit_ok) << polled.err;
  bool same = polled.out == handed_out(body, "s"); // as a flag: 64 MiB must not flood the log
  EXPECT_TRUE(same) << "printed " << polled.out.size() << " bytes, expected " << handed_out(body, "s").size();
  EXPECT_TRUE(names_in(inbox("big")).empty());
}

// A perch whose inbox once held many messages and was emptied takes new ones
// as any other: numbered after the old ones, handed out in arrival order.
TEST_F(DeliveryTest, DrainedInboxNumbersOnAndKeepsArrivalOrder) {
  constexpr int k_old = 60;
  ASSERT_TRUE(setup("d"));
  for (int i = 0; i < k_old; ++i) {
    ASSERT_TRUE(deliver("d", "s", "old " + std::to_string(i)));
  }
  auto drained = vell({"poll", "d", "--once"});
  ASSERT_EQ(drained.status.code, k_exit_ok) << drained.err;
  // All sixty old messages come out in one --once poll, leaving the inbox empty.
  ASSERT_EQ(parse_one_line_messages(drained.out).size(), static_cast<std::size_t>(k_old));
  ASSERT_TRUE(names_in(inbox("d")).empty());

  std::string expected;
  for (const char* body : {"new 1", "new 2", "new 3"}) {
    ASSERT_TRUE(deliver("d", "s", body));
    expected += handed_out(body, "s");
  }
  // The number is the name's prefix before the first '.'. Each new name must be above 60, so
  // numbering carries on after the drained messages.
  for (const auto& name : names_in(inbox("d"))) {
    EXPECT_GT(std::stoull(name.substr(0, name.find('.'))), static_cast<unsigned long long>(k_old))
        << name << " reuses a number handed out before";
  }
  auto refilled = vell({"poll", "d", "--once"});
  ASSERT_EQ(refilled.status.code, k_exit_ok) << refilled.err;
  EXPECT_EQ(refilled.out, expected);
}

TEST_F(DeliveryTest, EmptyOrOversizedBodyIsRefusedAndNothingFiled) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string body;
  };
  // One byte over the 64 MiB accepted above.
  const std::string oversized(64 * 1024 * 1024 + 1, 'O');
  const std::vector<Case> cases = {
      {"empty, deliver", {"deliver", "lim", "s"}, ""},
      {"empty, send", {"send", "lim", "s"}, ""},
      {"empty, deferred send", {"send", "--deferred", "lim", "s"}, ""},
      {"64 MiB + 1, deliver", {"deliver", "lim", "s"}, oversized},
      {"64 MiB + 1, send", {"send", "lim", "s"}, oversized},
  };
  ASSERT_TRUE(setup("lim"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = vell(c.args, c.body);
    // Every case must exit with the usage code and an error text, and leave no file in the inbox
    // or in tmp.
    EXPECT_EQ(result.status.code, k_exit_usage) << result.err;
    EXPECT_FALSE(result.err.empty());
    EXPECT_TRUE(names_in(inbox("lim")).empty());
    EXPECT_TRUE(names_in(perch_dir("lim") / "tmp").empty()) << "a temporary body was left behind";
  }
}

// A counter that is behind, missing or garbled must never make a new message
// replace a pending one, nor come out of turn: the counter is repaired.
TEST_F(DeliveryTest, CounterThatFellBehindNeverReplacesAPendingMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> counter;
    bool before_boot; // written before this boot, as one restored from a backup
  };
  std::vector<Case> cases = {
      {"reset to 0", "0", false}, {"behind by one", "1", false}, {"behind, from before this boot", "1", true}};
  // Adds each unreadable counter case from the shared counter states, with a normal timestamp.
  for (const auto& counter : vell_test::unreadable_counters()) {
    cases.push_back({counter.name, counter.text, false});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A fresh perch per case, so a counter repaired in one case cannot affect the next.
    std::string id = "seq" + std::to_string(i);
    ASSERT_TRUE(setup(id));
    ASSERT_TRUE(deliver(id, "first", "one"));
    ASSERT_TRUE(deliver(id, "first", "two"));
    // After two deliveries, messages 1 and 2 are pending, and .seq is the counter this case
    // tampers with.
    fs::path seq = perch_dir(id) / ".seq";
    if (c.counter) {
      ASSERT_TRUE(write_file(seq, *c.counter));
      if (c.before_boot) {
        // Sets both the access and modification times of .seq far in the past, so the counter
        // looks as if it was written before this boot.
        const struct timeval in_1980[2] = {{315532800, 0}, {315532800, 0}};
        ASSERT_EQ(::utimes(seq.c_str(), in_1980), 0);
      }
    } else {
      fs::remove(seq);
    }
    // A counter of "0" or "1" taken at face value would give numbers that pending messages already
    // hold.
    ASSERT_TRUE(deliver(id, "first", "three"));
    ASSERT_TRUE(deliver(id, "first", "four"));
    auto names = names_in(inbox(id));
    // Four distinct names numbered 1 to 4 show the counter was repaired to continue after the
    // highest pending number.
    ASSERT_EQ(names.size(), 4u);
    for (std::size_t n = 0; n < names.size(); ++n) {
      EXPECT_EQ(std::stoull(names[n].substr(0, names[n].find('.'))), n + 1) << names[n];
    }
    auto polled = vell({"poll", id, "--once"});
    ASSERT_EQ(polled.status.code, k_exit_ok) << polled.err;
    // All four must come out in arrival order, the tampered-with counter changing nothing.
    EXPECT_EQ(polled.out, handed_out("one", "first") + handed_out("two", "first") + handed_out("three", "first") +
                              handed_out("four", "first"));
  }
}

} // namespace
} // namespace vell_behaviour
