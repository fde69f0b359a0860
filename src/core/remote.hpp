// Perches on other machines: this node's name, the outbox of messages for
// other nodes, and the mirror of the perches other nodes report.
//
//   ROOT/node                   this node's name, stored at first use
//   ROOT/outbox/                messages for other nodes, one file each,
//                               named "SEQ.KIND.ID@NODE.MSGID.SENDER"
//   ROOT/outbox/.tmp/           bodies being written, linked in when whole
//   ROOT/remote-perches.json    the other nodes' perches, written by vell-bridge
//
// vell files into the outbox and reads the mirror; it never talks to the
// network. vell-bridge publishes what the outbox holds and keeps the mirror.
#pragma once

#include "core/ids.hpp"
#include "core/inbox.hpp"
#include "core/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vell {

// This node's name: VELL_NODE when set, else the name in ROOT/node, else the
// host name up to its first '.', with bytes a name cannot hold made '-'.
// With `store_it`, a name taken from the host is written to ROOT/node (never
// replacing one written meanwhile), so that it stays the node's name when the
// host is renamed. Error(usage) for a VELL_NODE or ROOT/node that is no valid
// node name, Error(system) when ROOT/node cannot be read or written.
std::string node_name(const Store& store, bool store_it);

// The outbox: where messages for other nodes wait for vell-bridge.
std::string outbox_dir(const Store& store);
MailBox outbox_box(const Store& store);

struct OutgoingMessage {
  std::uint64_t seq = 0;
  Deferred deferred = Deferred::no;
  Address to;         // always qualified
  std::string id;     // the message id: 32 hex digits, unique to this message
  std::string sender; // a perch of this node
  std::string file;   // the name in the outbox
  // Set by filing with VELL_DURABLE=1 when the message was filed but the sync
  // of the outbox failed: it is there, and filing it again would double it.
  std::error_code unsynced;
};

std::string outgoing_file_name(std::uint64_t seq, const OutgoingMessage& message);

// nullopt for names that are not outgoing messages.
std::optional<OutgoingMessage> parse_outgoing_name(std::string_view name);

// Whether `id` can be a message id: what the ids of filed messages are, and
// what a message from another node must carry (it becomes a file name).
std::optional<std::string> message_id_problem(std::string_view id);

// Files `body` from `sender` for `to` in the outbox, with a new message id
// (Error as file_message). The outbox is made when missing.
OutgoingMessage file_outgoing(const Store& store, const Address& to, const std::string& sender, std::string_view body,
                              Deferred deferred);

// As file_outgoing, with the message id given (a bounce carries one derived
// from the message it answers, so that filing it twice is recognised).
OutgoingMessage file_outgoing_with_id(const Store& store, const Address& to, const std::string& sender,
                                      std::string_view body, Deferred deferred, const std::string& id);

// The outbox's messages in filing order; none when there is no outbox.
// Error(system) when it cannot be listed.
std::vector<OutgoingMessage> outgoing_messages(const Store& store);

// What the other nodes reported, as mirrored in ROOT/remote-perches.json:
//   {"written": T, "quiet_after": S,
//    "nodes": {"NODE": {"seen": T, "perches": {"ID": {"active": B, "pending": N|null,
//                                                    "updated": T, "removed": B}}}}}
// Times are Unix seconds. A node is offline when its bridge has not been seen
// for `quiet_after` seconds.
struct RemotePerch {
  std::string id;
  bool active = false;
  std::optional<std::uint64_t> pending;
  std::int64_t updated = 0;
  bool removed = false;
};

struct RemoteNode {
  std::string name;
  std::int64_t seen = 0;
  std::vector<RemotePerch> perches; // sorted by id
  bool offline(std::int64_t now, std::int64_t quiet_after) const { return now - seen > quiet_after; }
  const RemotePerch* find(std::string_view id) const;
};

struct RemoteView {
  std::int64_t written = 0;
  std::int64_t quiet_after = 30;
  std::vector<RemoteNode> nodes; // sorted by name
  const RemoteNode* find(std::string_view node) const;
};

std::string remote_perches_path(const Store& store);

// The mirror; an empty view when there is none (no bridge has run).
// Error(system) when it cannot be read, Error(system) naming the file when
// it is not well formed: an unreadable mirror never means "no perches".
RemoteView read_remote_view(const Store& store);

// Writes the mirror atomically.
void write_remote_view(const Store& store, const RemoteView& view);

std::string remote_view_json(const RemoteView& view);
// nullopt when `text` is not a well-formed mirror; entries with invalid
// names are left out.
std::optional<RemoteView> parse_remote_view(std::string_view text);

} // namespace vell
