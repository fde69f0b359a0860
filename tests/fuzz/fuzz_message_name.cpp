// Inbox and outbox names come from a directory listing, so any file name
// reaches parse_message_name and parse_outgoing_name. A name either accepts
// must be exactly the name vell would file that message under, with a sender
// that is a valid address (an id, or ID@NODE from another node) and, in the
// outbox, a target on another node whose parts could be subject tokens. The input is also
// read a second way, as a message (8 bytes of sequence number, a byte for
// the kind and whether it has an id, then the sender), to check that every name vell files is read back as the
// same message.
#include "core/ids.hpp"
#include "core/inbox.hpp"
#include "core/remote.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using vell_fuzz::check;

namespace {

void check_parsed_name(std::string_view name) {
  auto message = vell::parse_message_name(name);
  if (!message) {
    return;
  }
  check(vell::message_file_name(message->seq, message->deferred, message->sender, message->id) == name,
        "an accepted name is not the one vell files that message under");
  check(message->file == name, "an accepted message does not keep its file name");
  check(!vell::address_problem(message->sender), "an accepted name has an invalid sender");
  check(message->id.empty() || !vell::message_id_problem(message->id), "an accepted name has an invalid id");
}

void check_outgoing_name(std::string_view name) {
  auto message = vell::parse_outgoing_name(name);
  if (!message) {
    return;
  }
  check(vell::outgoing_file_name(message->seq, *message) == name,
        "an accepted outbox name is not the one vell files that message under");
  check(message->file == name, "an accepted outbox message does not keep its file name");
  check(message->to.qualified() && !vell::node_problem(message->to.id) && !vell::node_problem(message->to.node),
        "an accepted outbox name has a target that could not be a subject");
  check(!vell::message_id_problem(message->id) && !vell::id_problem(message->sender),
        "an accepted outbox name has an invalid message id or sender");
}

void check_filed_name(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t k_seq_bytes = 8;
  if (size <= k_seq_bytes) {
    return;
  }
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < k_seq_bytes; ++i) {
    seq = (seq << 8) | data[i];
  }
  const auto deferred = (data[k_seq_bytes] & 1) != 0 ? vell::Deferred::yes : vell::Deferred::no;
  const std::string_view sender(reinterpret_cast<const char*>(data) + k_seq_bytes + 1, size - k_seq_bytes - 1);
  if (vell::address_problem(sender)) {
    return; // vell refuses such a sender before it names a file after it
  }
  // An id of its own, or none as an older vell filed it.
  const std::string id = (data[k_seq_bytes] & 2) != 0 ? "0123456789abcdef0123456789abcdef" : "";
  const std::string name = vell::message_file_name(seq, deferred, sender, id);
  auto message = vell::parse_message_name(name);
  check(message.has_value(), "a name vell files is not read as a message");
  check(message->seq == seq && message->deferred == deferred && message->sender == sender && message->id == id &&
            message->file == name,
        "a name vell files is read as another message");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_parsed_name(std::string_view(reinterpret_cast<const char*>(data), size));
  check_outgoing_name(std::string_view(reinterpret_cast<const char*>(data), size));
  check_filed_name(data, size);
  return 0;
}
