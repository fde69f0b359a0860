/*
 * Tests receive(), which files a message arriving from another node into a local perch's inbox
 * under a temporary state root. Each test passes the fixture's Incoming to receive() and then
 * checks several directories: the inbox, the staging directory bridge/incoming, the receipts in
 * bridge/received/<perch>, undeliverable and the outbox. A receipt named by the message id is what
 * makes a later delivery Outcome::duplicate. The crash-window test seeds the staging and receipt
 * files by hand to recreate an interrupted receive(). prune_receipts is tested separately, by file
 * modification time.
 */
#include "bridge/receive.hpp"

#include "core/inbox.hpp"
#include "core/lifecycle.hpp"
#include "core/remote.hpp"

#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace vell::bridge {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vell_test::names_in;
using vell_test::read_bytes;
using vell_test::write_bytes;

// Serves as the message id, so it appears at the end of the inbox file name and as the name of the
// staged and receipt files.
constexpr const char* k_id = "0123456789abcdef0123456789abcdef";

// A state root with perch alice, and a message for her from bob@A.
class ReceiveTest : public ::testing::Test {
protected:
  // store is built from dir in the initializer list, which works only because dir is declared
  // before store. The message fields are set in the body, after body has been initialized.
  ReceiveTest() : store(dir.path()) {
    store.ensure_root();
    perch = make_perch(store, "alice");
    message.id = k_id;
    message.to = "alice";
    message.from = "bob";
    message.from_node = "A";
    message.body = body;
  }

  std::vector<std::string> inbox() const { return names_in(perch.inbox()); }
  std::string incoming() const { return dir / "bridge/incoming"; }
  std::string receipt() const { return dir / ("bridge/received/alice/" + std::string(k_id)); }

  vell_test::TempDir dir;
  Store store;
  Perch perch;
  // Twelve bytes including an embedded NUL. The explicit length stops the constructor from cutting
  // the string at the NUL, so every read-back comparison checks byte-exact copying.
  std::string body = std::string("hello\0there\n", 12);
  Incoming message;
};

TEST_F(ReceiveTest, FilesOnceUnderTheQualifiedSenderAndRecognisesEveryRedelivery) {
  // The inbox name is the sequence 1 padded to twenty digits, then n for not deferred, then the
  // sender qualified by its node (bob@A), then + and the id.
  EXPECT_EQ(receive(store, "B", message), Outcome::filed);
  // The id it crossed with is the id it keeps.
  ASSERT_THAT(inbox(), ElementsAre("00000000000000000001.n.bob@A+" + std::string(k_id)));
  EXPECT_EQ(read_bytes(perch.inbox() + "/" + inbox()[0]), body);
  // The duplicate here comes from the receipt, not the inbox copy, as the next step shows by
  // deleting that copy.
  EXPECT_EQ(receive(store, "B", message), Outcome::duplicate);
  // Handed out meanwhile: still a duplicate, never filed again.
  std::filesystem::remove(perch.inbox() + "/" + inbox()[0]);
  EXPECT_EQ(receive(store, "B", message), Outcome::duplicate);
  EXPECT_THAT(inbox(), IsEmpty());
  // Nothing is left staged, and once the inbox file is removed pending_messages finds nothing
  // either.
  EXPECT_THAT(names_in(incoming()), IsEmpty());
  auto pending = pending_messages(perch);
  EXPECT_TRUE(pending.empty());
}

// The states a crash can leave between the steps of receive(), each followed
// by the redelivery the missing acknowledgement brings: exactly one copy.
TEST_F(ReceiveTest, EveryCrashWindowEndsInExactlyOneCopy) {
  // staged means the body already sits in bridge/incoming under the id; receipt means the receipt
  // file for the id already exists.
  struct Case {
    const char* name;
    bool staged;
    bool receipt;
  };
  for (const Case& c : {Case{"crash after staging, before the receipt", true, false},
                        Case{"crash after the receipt, before the rename", true, true}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own state root, so files seeded for one window cannot affect the next.
    vell_test::TempDir other;
    Store s(other.path());
    s.ensure_root();
    Perch p = make_perch(s, "alice");
    std::filesystem::create_directories(other / "bridge/incoming");
    std::filesystem::create_directories(other / "bridge/received/alice");
    if (c.staged) {
      write_bytes(other / ("bridge/incoming/" + std::string(k_id)), body);
    }
    if (c.receipt) {
      write_bytes(other / ("bridge/received/alice/" + std::string(k_id)), "");
    }
    // In both windows the redelivery must still file the message, even when its receipt already
    // exists. Only the call after that is a duplicate.
    EXPECT_EQ(receive(s, "B", message), Outcome::filed);
    EXPECT_EQ(receive(s, "B", message), Outcome::duplicate);
    auto names = names_in(p.inbox());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(read_bytes(p.inbox() + "/" + names[0]), body);
    EXPECT_THAT(names_in(other / "bridge/incoming"), IsEmpty());
  }
}

TEST_F(ReceiveTest, DeferredStaysDeferred) {
  // Deferred::yes puts d in place of n in the inbox name.
  message.deferred = Deferred::yes;
  EXPECT_EQ(receive(store, "B", message), Outcome::filed);
  EXPECT_THAT(inbox(), ElementsAre("00000000000000000001.d.bob@A+" + std::string(k_id)));
}

TEST_F(ReceiveTest, AMissingPerchKeepsTheMessageAndBouncesOnceByItsId) {
  // No perch named gone exists. The body is kept as undeliverable/<id> with a .json description
  // beside it, and one bounce is queued back to bob@A.
  message.to = "gone";
  EXPECT_EQ(receive(store, "B", message), Outcome::undeliverable);
  EXPECT_EQ(read_bytes(dir / ("undeliverable/" + std::string(k_id))), body);
  EXPECT_THAT(read_bytes(dir / ("undeliverable/" + std::string(k_id) + ".json")),
              ::testing::HasSubstr("\"to\": \"gone\""));
  auto bounces = outgoing_messages(store);
  ASSERT_EQ(bounces.size(), 1u);
  EXPECT_EQ(bounces[0].to.text(), "bob@A");
  EXPECT_EQ(bounces[0].sender, "gone");
  // The bounce id is computed from the original id by bounce_id, and is_bounce_id recognises it.
  EXPECT_EQ(bounces[0].id, bounce_id(k_id));
  EXPECT_TRUE(is_bounce_id(bounces[0].id));
  EXPECT_THAT(read_bytes(outbox_dir(store) + "/" + bounces[0].file), ::testing::HasSubstr("UNDELIVERABLE"));

  // A bounce that cannot be filed is kept, and never bounced back.
  Incoming bounce = message;
  bounce.id = bounce_id("fedcba9876543210fedcba9876543210");
  // Flagged as a bounce, it is kept as undeliverable but queues nothing, so the outbox still holds
  // one message.
  bounce.bounce = true;
  EXPECT_EQ(receive(store, "B", bounce), Outcome::undeliverable);
  EXPECT_EQ(outgoing_messages(store).size(), 1u);
}

TEST_F(ReceiveTest, HostileHeadersNeverBecomePathsAndTheMessageIsKept) {
  struct Case {
    const char* id;
    const char* to;
    const char* from;
    const char* from_node;
  };
  // Each case breaks one header: an id with path parts, a recipient or sender that is not a plain
  // name, a node with a dot or a wildcard, or an empty id.
  const Case cases[] = {
      {"../../escape", "alice", "bob", "A"}, {k_id, "../alice", "bob", "A"}, {k_id, "alice", "b/ob", "A"},
      {k_id, "alice", "bob", "A.B"},         {"", "alice", "bob", "A"},      {k_id, "alice", "bob", "*"}};
  for (const Case& c : cases) {
    Incoming hostile = message;
    hostile.id = c.id;
    hostile.to = c.to;
    hostile.from = c.from;
    hostile.from_node = c.from_node;
    EXPECT_EQ(receive(store, "B", hostile), Outcome::refused) << c.id << " " << c.to << " " << c.from;
  }
  EXPECT_THAT(inbox(), IsEmpty());
  EXPECT_TRUE(outgoing_messages(store).empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/../escape"));
  // Each kept, with what was known of it, under a name of its own, though
  // all six came within a millisecond or two.
  std::size_t bodies = 0;
  std::size_t descriptions = 0;
  // Kept names are counted rather than matched, because several cases share k_id. Six bodies and
  // six descriptions therefore show that each refusal got a distinct name.
  for (const auto& name : names_in(dir / "undeliverable")) {
    if (name.ends_with(".json")) {
      ++descriptions;
    } else {
      ++bodies;
      EXPECT_EQ(read_bytes(dir / ("undeliverable/" + name)), body) << name;
    }
  }
  EXPECT_EQ(bodies, std::size(cases));
  EXPECT_EQ(descriptions, std::size(cases));
}

TEST_F(ReceiveTest, PruningKeepsTheNewestReceipts) {
  std::string dir_path = dir / "bridge/received/alice";
  std::filesystem::create_directories(dir_path);
  // Ten empty receipts with modification times 1000 to 1009, set explicitly because files written
  // this quickly could share a timestamp.
  for (int i = 0; i < 10; ++i) {
    std::string path = dir_path + "/r" + std::to_string(i);
    write_bytes(path, "");
    struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Keeping four leaves the receipts with times 1006 to 1009, which are r6 to r9.
  prune_receipts(store, 4);
  EXPECT_THAT(names_in(dir_path), ElementsAre("r6", "r7", "r8", "r9"));
}

} // namespace
} // namespace vell::bridge
