/*
 * Tests the cross-node helpers: address checks and parsing, outbox file names, the node name,
 * filing into the outbox, and the remote view that mirrors other nodes' perches. EnvVar sets or
 * unsets one environment variable for a scope and restores the earlier state when destroyed, which
 * lets the tests drive node_name through VELL_NODE. Refusals are captured with
 * vell_test::thrown_error so their exit codes can be compared.
 */
#include "core/remote.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/lifecycle.hpp"

#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vell {
namespace {

using vell_test::names_in;
using vell_test::read_bytes;
using vell_test::write_bytes;

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
public:
  // The old value is saved before the change. A null value unsets the variable instead of setting
  // it.
  EnvVar(const char* name, const char* value) : m_name(name) {
    if (const char* old = ::getenv(name)) {
      m_old = old;
    }
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  // Copying is deleted because each copy's destructor would restore the variable again.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

private:
  const char* m_name;
  // Empty when the variable was unset, so the destructor unsets it rather than setting it to an
  // empty string.
  std::optional<std::string> m_old;
};

TEST(Address, AcceptsPlainIdsAndQualifiedAddresses) {
  // a.b is accepted alone, but a.b@B is refused below, so a dot is allowed only in an unqualified
  // id.
  for (const char* ok : {"alice", "a.b", "alice@B", "a_b-c@node-1", "_x@_y"}) {
    EXPECT_EQ(address_problem(ok), std::nullopt) << ok;
  }
  auto a = parse_address("target", "alice@B");
  EXPECT_EQ(a.id, "alice");
  EXPECT_EQ(a.node, "B");
  EXPECT_TRUE(a.qualified());
  EXPECT_EQ(a.text(), "alice@B");
  EXPECT_FALSE(parse_address("target", "alice").qualified());
}

TEST(Address, RefusesWhatCouldNotBeASubjectTokenOrAPath) {
  // 300 characters, used to make either half of an address too long.
  const std::string long_id(300, 'a');
  for (const std::string& bad :
       {std::string("a.b@B"), std::string("a@B.c"), std::string("a*@B"), std::string("a@*"), std::string("a>@B"),
        std::string("a@>"), std::string("a/b@B"), std::string("a@B/C"), std::string("a b@B"), std::string("a@B C"),
        std::string("a@"), std::string("@B"), std::string("a@@B"), std::string("a@B@C"), long_id + "@B", "a@" + long_id,
        std::string("a\0b@B", 5), std::string(".a@B"), std::string("a@-B")}) {
    EXPECT_NE(address_problem(bad), std::nullopt) << printable(bad);
    auto error = vell_test::thrown_error([&] { parse_address("target address", bad); });
    ASSERT_TRUE(error) << printable(bad);
    // Every refusal from parse_address is a usage error.
    EXPECT_EQ(error->exit_code(), k_exit_usage);
  }
  EXPECT_NE(node_problem("a.b"), std::nullopt);
}

TEST(OutgoingName, RoundTripsAndRefusesForeignNames) {
  OutgoingMessage m;
  m.deferred = Deferred::yes;
  m.to = Address{"alice", "B"};
  m.id = "0123456789abcdef0123456789abcdef";
  m.sender = "bob.x";
  // The name is seq 12 padded to twenty digits, d for deferred, the qualified recipient, the id
  // and then the sender. The sender comes last and keeps its dot through the round trip.
  std::string name = outgoing_file_name(12, m);
  EXPECT_EQ(name, "00000000000000000012.d.alice@B.0123456789abcdef0123456789abcdef.bob.x");
  auto back = parse_outgoing_name(name);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq, 12u);
  EXPECT_EQ(back->deferred, Deferred::yes);
  EXPECT_EQ(back->to.text(), "alice@B");
  EXPECT_EQ(back->id, m.id);
  EXPECT_EQ(back->sender, "bob.x");
  // Refused: an unqualified recipient, a bad character, a missing sender, an unknown flag x, an
  // unpadded seq, and names beginning with a dot.
  for (const char* bad : {"00000000000000000012.n.alice.id.bob", "00000000000000000012.n.al*ce@B.id.bob",
                          "00000000000000000012.n.alice@B.id", "00000000000000000012.x.alice@B.id.bob",
                          "12.n.alice@B.id.bob", ".seq", ".tmp"}) {
    EXPECT_FALSE(parse_outgoing_name(bad)) << bad;
  }
}

TEST(NodeName, FromTheEnvironmentElseStoredElseTheHostStoredOnce) {
  vell_test::TempDir dir;
  Store store(dir.path());
  store.ensure_root();
  {
    EnvVar env("VELL_NODE", "laptop");
    // A value from the environment is used as given and is not written to the node file.
    EXPECT_EQ(node_name(store, true), "laptop");
    EXPECT_FALSE(std::filesystem::exists(dir / "node"));
  }
  {
    // A dotted value in VELL_NODE is a usage error.
    EnvVar env("VELL_NODE", "box.example.com");
    auto error = vell_test::thrown_error([&] { node_name(store, true); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->exit_code(), k_exit_usage);
  }
  EnvVar env("VELL_NODE", nullptr);
  // With false the host-derived name is only looked up, not stored.
  std::string from_host = node_name(store, false);
  EXPECT_EQ(node_problem(from_host), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "node")) << "a read-only look stores nothing";
  // With true the same name is stored, followed by a newline.
  EXPECT_EQ(node_name(store, true), from_host);
  EXPECT_EQ(read_bytes(dir / "node"), from_host + "\n");
  write_bytes(dir / "node", "renamed\n");
  // From then on the stored file wins, and it can be edited by hand.
  EXPECT_EQ(node_name(store, true), "renamed") << "the stored name outlives the host name";
  write_bytes(dir / "node", "bad name\n");
  // An invalid stored name throws instead of falling back to the host name.
  EXPECT_TRUE(vell_test::thrown_error([&] { node_name(store, true); }));
}

TEST(Outbox, FilesInOrderWithDistinctIdsAndTheBodyByteForByte) {
  vell_test::TempDir dir;
  Store store(dir.path());
  store.ensure_root();
  EXPECT_TRUE(outgoing_messages(store).empty()) << "no outbox yet is an empty one";
  std::string body("x\0y\n", 4);
  auto first = file_outgoing(store, Address{"alice", "B"}, "bob", body, Deferred::no);
  // Two filings get distinct, well-formed ids and are listed back in filing order.
  auto second = file_outgoing(store, Address{"carol", "C"}, "bob", "2", Deferred::yes);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(message_id_problem(first.id), std::nullopt);
  auto listed = outgoing_messages(store);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, first.id);
  EXPECT_EQ(listed[1].to.text(), "carol@C");
  EXPECT_EQ(listed[1].deferred, Deferred::yes);
  // The body read from the outbox file matches byte for byte, embedded NUL included.
  EXPECT_EQ(read_bytes(outbox_dir(store) + "/" + listed[0].file), body);
}

TEST(RemoteView, RoundTripsAndRefusesAMalformedMirror) {
  RemoteView view;
  view.written = 100;
  view.quiet_after = 30;
  RemoteNode b;
  b.name = "B";
  b.seen = 90;
  // alice is active with 3 pending. zed is inactive, has no pending count and is marked removed.
  b.perches.push_back(RemotePerch{"alice", true, 3, 80, false});
  b.perches.push_back(RemotePerch{"zed", false, std::nullopt, 70, true});
  view.nodes.push_back(b);
  auto back = parse_remote_view(remote_view_json(view));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->nodes.size(), 1u);
  const RemoteNode* node = back->find("B");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->seen, 90);
  const RemotePerch* alice = node->find("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_TRUE(alice->active);
  EXPECT_EQ(alice->pending, 3u);
  EXPECT_TRUE(node->find("zed")->removed);
  EXPECT_EQ(node->find("nobody"), nullptr);
  // Seen at 90 with a quiet period of 30: at 110 (20 later) the node is not offline, and at 121
  // (31 later) it is.
  EXPECT_FALSE(node->offline(110, 30));
  EXPECT_TRUE(node->offline(121, 30));

  for (const char* bad :
       {"", "[]", "{}", R"({"written":1,"quiet_after":5})", R"({"written":"1","quiet_after":5,"nodes":{}})"}) {
    EXPECT_FALSE(parse_remote_view(bad)) << bad;
  }
  // Entries whose names could not be addresses are left out, not trusted.
  auto filtered = parse_remote_view(
      R"({"written":1,"quiet_after":5,"nodes":{"a.b":{"seen":1,"perches":{}},"C":{"seen":1,"perches":{"x*":{},"ok":{"active":"yes"}}}}})");
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->nodes.size(), 1u);
  ASSERT_EQ(filtered->nodes[0].perches.size(), 1u);
  EXPECT_FALSE(filtered->nodes[0].perches[0].active) << "a non-boolean is not true";

  vell_test::TempDir dir;
  Store store(dir.path());
  store.ensure_root();
  // A store with no mirror file reads as an empty view.
  EXPECT_TRUE(read_remote_view(store).nodes.empty());
  write_bytes(remote_perches_path(store), "{garbage");
  auto error = vell_test::thrown_error([&] { read_remote_view(store); });
  ASSERT_TRUE(error) << "a mirror that cannot be read is never an empty one";
  // A mirror that cannot be parsed raises a system error rather than reading as empty.
  EXPECT_EQ(error->exit_code(), k_exit_system);
}

} // namespace
} // namespace vell
