// Filing messages that came from other nodes, exactly once.
//
//   ROOT/bridge/incoming/MSGID          a body staged whole before it is filed
//   ROOT/bridge/received/PERCH/MSGID    the receipt of a message for PERCH
//   ROOT/undeliverable/MSGID(.json)     a message for a perch this node does not have
//
// A message is staged whole, then its receipt is made, then the staged body
// is renamed into the perch's inbox (never replacing). So after a crash at
// any point: no receipt means not filed (stage again); a receipt with the
// body still staged means not filed yet (file it); a receipt without a
// staged body means filed. A listener handing the message out never makes
// it look unfiled. The caller acknowledges the message only after receive()
// returned, so the server hands out again what was not settled, and a
// message handed out again is recognised by its receipt.
#pragma once

#include "core/inbox.hpp"
#include "core/store.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vell::bridge {

// How many receipts a perch keeps: a message handed out again after its
// receipt was dropped would be filed again, so this is far more than can
// be in flight between a delivery and its acknowledgement.
inline constexpr std::size_t k_receipts_kept = 4096;

struct Incoming {
  std::string id;        // message id (checked by receive)
  std::string to;        // perch id on this node (checked by receive)
  std::string from;      // sender perch id on its node
  std::string from_node; // sender's node
  Deferred deferred = Deferred::no;
  bool bounce = false; // a bounce is never bounced again
  std::string_view body;
};

enum class Outcome {
  filed,         // filed in the perch's inbox now
  duplicate,     // filed before: only to be acknowledged
  undeliverable, // no such perch: kept in undeliverable/, bounce filed in the outbox
  refused,       // malformed (bad id or address): kept in undeliverable/ for a person to look at
};

const char* outcome_name(Outcome outcome);

// Files `message` in its perch's inbox, once. Error(system) when something
// could not be written: then the caller must not acknowledge it.
Outcome receive(const Store& store, const std::string& own_node, const Incoming& message);

// Drops the oldest receipts of perches that keep more than `keep`.
void prune_receipts(const Store& store, std::size_t keep = k_receipts_kept);

// The bounce's id for a message id; and whether an id is a bounce's.
std::string bounce_id(std::string_view id);
bool is_bounce_id(std::string_view id);

} // namespace vell::bridge
