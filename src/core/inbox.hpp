// Messages in a perch's inbox.
//
// A message is one file in inbox/, named "SEQ.KIND.SENDER+ID": SEQ is the
// perch's arrival counter in 20 decimal digits, so names sort in arrival
// order; KIND is "n" for a normal message and "d" for a deferred one, fixed
// when the message is filed; SENDER is the sender's perch id (ID@NODE for a
// message from another node); ID is the message's id ('+' never stands in
// a perch id). A message gets its id where it is first filed: the box's
// key, 16 hex digits drawn once and kept in .seq beside the counter, and its
// number in 16 more; it keeps that id when it is moved or crosses to another
// node. A name without "+ID" (filed by an older vell) has no id. The
// file holds the body, byte for byte. A body is written whole under tmp/
// first and only then linked into inbox/, so a listener never sees a
// partial message.
#pragma once

#include "core/store.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vell {

enum class Deferred { no, yes };

// Bodies larger than this are refused.
inline constexpr std::size_t k_max_body_bytes = std::size_t{64} * 1024 * 1024;

// How many distinct recent senders the note of a perch keeps.
inline constexpr std::size_t k_recent_senders = 64;

struct Message {
  std::uint64_t seq = 0;
  Deferred deferred = Deferred::no;
  std::string sender;
  std::string file; // the name in inbox/
  std::string id;   // empty for a message filed without one
};

std::string message_file_name(std::uint64_t seq, Deferred deferred, std::string_view sender, std::string_view id);

// The start every numbered name shares, "SEQ.KIND." (the outbox's names too),
// and its parse: the number, the kind, and the rest of the name; nullopt
// when the name does not start so.
std::string numbered_name_prefix(std::uint64_t seq, Deferred deferred);
struct NumberedName {
  std::uint64_t seq = 0;
  Deferred deferred = Deferred::no;
  std::string_view rest;
};
std::optional<NumberedName> parse_numbered_name(std::string_view name);

// nullopt for names that are not messages (temporary or foreign files).
std::optional<Message> parse_message_name(std::string_view name);

struct Filed {
  std::uint64_t seq = 0;
  std::string name; // the name it was filed under
  std::string id;   // the message's id
  // With VELL_DURABLE=1: set when the message was filed but the sync of
  // inbox/ that makes its name survive a machine crash failed. The message
  // is there; filing it again would make a duplicate.
  std::error_code unsynced;
};

// How a message is filed, for its name and the journal.
struct Filing {
  std::string_view kind = {};       // the journal's kind (reply, commune, ...); empty: normal or deferred
  std::string_view id = {};         // an id it keeps (moved, or from another node); empty: a new one
  std::string_view event = "filed"; // the journal's event; empty: none, the caller says what happened
};

// Files `body` from `sender` in the perch's inbox, and journals it. Never
// replaces another message; on any failure before the message is in the
// inbox nothing is filed and the temporary file is removed (Error, exit 3).
Filed file_message(const Store& store, const Perch& perch, std::string_view sender, std::string_view body,
                   Deferred deferred, const Filing& filing = {});

// A directory of numbered messages: a perch's inbox, or the outbox of
// messages for other nodes. Bodies are written whole under `tmp` and only then
// given a numbered name in `messages`; `seq` is the arrival counter (locked
// while a message is filed) and `wake` the FIFO poked after each filing.
struct MailBox {
  std::string messages;
  std::string tmp;
  std::string seq;
  std::string wake;
  static MailBox of(const Perch& perch);
};

// Files `body` in `box` under the name `name_of(number, id)`, the number
// being the box's next one and the id the one it makes there, as
// file_message does (tmp/ is made when missing).
Filed file_in_box(const Store& store, const MailBox& box,
                  const std::function<std::string(std::uint64_t, const std::string&)>& name_of, std::string_view body);

// Files the whole body already at `staged_dir/staged_name` in the perch's
// inbox by renaming it there, never replacing: after a crash it is either
// still staged or filed, never both and never neither. `staged_dir` must be
// on the same file system as the inbox. Errors as file_message.
Filed file_staged_message(const Store& store, const Perch& perch, std::string_view sender, Deferred deferred,
                          const std::string& staged_dir, const std::string& staged_name, const Filing& filing);

// Whether any of `messages` is normal (not deferred): deferred messages are
// handed out only once a normal one is pending.
bool has_normal(const std::vector<Message>& messages);

// Pending messages in arrival order. Error(system) when inbox/ cannot be
// listed: a failed listing is never an empty inbox.
std::vector<Message> pending_messages(const Perch& perch);

// How many messages are pending, deferred ones included; cheaper than
// pending_messages, as nothing is kept or sorted. Error(system) when inbox/
// cannot be listed.
std::size_t count_pending(const Perch& perch);

// As count_pending, but only when the inbox directory is small enough to be
// listed in about the time filing takes (at most 64 KiB of directory, some
// 1,500 names): nullopt for a larger one, which is not listed, so that what a
// send reports never makes it cost what the backlog costs. A directory keeps
// its size after it was emptied on some file systems, so a drained one may
// count as large. Error(system) when it cannot be looked at.
std::optional<std::size_t> count_pending_if_small(const Perch& perch);

// The body of a pending message; nullopt if it has gone meanwhile.
std::optional<std::string> read_message_body(const Perch& perch, const Message& message);

// Removes a handed-out message from the inbox.
void remove_message(const Perch& perch, const Message& message);

// Adds senders of handed-out messages to the perch's short note of recent
// senders (the newest 64 distinct ids are kept).
void remember_senders(const Store& store, const Perch& perch, const std::vector<std::string>& senders);

// The perch's recent senders, oldest first; none when it has no note yet.
// Error(system) when the note cannot be read.
std::vector<std::string> recent_senders(const Perch& perch);

} // namespace vell
