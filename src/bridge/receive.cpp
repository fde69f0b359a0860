#include "bridge/receive.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/journal.hpp"
#include "core/remote.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vell::bridge {
namespace {

constexpr std::string_view k_bounce_suffix = "-bounce";

std::string bridge_dir(const Store& store) {
  return store.root() + "/bridge";
}
std::string incoming_dir(const Store& store) {
  return bridge_dir(store) + "/incoming";
}
std::string received_dir(const Store& store) {
  return bridge_dir(store) + "/received";
}
std::string undeliverable_dir(const Store& store) {
  return store.root() + "/undeliverable";
}

void make_dirs(const std::string& path) {
  if (auto ec = os::make_dirs(path, 0700)) {
    throw_system("create", path, ec);
  }
}

// True when `path` exists; Error when it cannot be looked at.
bool present(const std::string& path) {
  auto there = os::exists(path);
  if (!there.ok()) {
    throw_system("look at", path, there.error());
  }
  return *there;
}

void write_whole(const Store& store, const std::string& path, std::string_view data) {
  if (auto ec = os::write_file_atomic(path, data, store.durable())) {
    throw_system("write", path, ec);
  }
}

// Keeps a message this node cannot file, with what is known of it, in
// undeliverable/: the description first, the body last, so that a body
// there means the message is kept. False when it was kept before.
bool keep_undeliverable(const Store& store, const std::string& name, const nlohmann::ordered_json& about,
                        std::string_view body) {
  std::string dir = undeliverable_dir(store);
  make_dirs(dir);
  std::string path = dir + "/" + name;
  if (present(path)) {
    return false;
  }
  write_whole(store, path + ".json", about.dump(2) + "\n");
  write_whole(store, path, body);
  return true;
}

nlohmann::ordered_json describe(const Incoming& message, const std::string& reason) {
  nlohmann::ordered_json about;
  about["id"] = printable(message.id);
  about["to"] = printable(message.to);
  about["from"] = printable(message.from) + "@" + printable(message.from_node);
  about["deferred"] = message.deferred == Deferred::yes;
  about["bounce"] = message.bounce;
  about["received"] = os::unix_now();
  about["reason"] = reason;
  return about;
}

// A message's journal fields, as it came from another node.
nlohmann::ordered_json incoming_fields(const Incoming& message) {
  auto fields =
      message_fields(message.id, message.from + "@" + message.from_node, message.to, "remote", message.body.size());
  fields["node"] = message.from_node;
  return fields;
}

Outcome undeliverable(const Store& store, const std::string& own_node, const Incoming& message) {
  std::string reason = "no perch '" + message.to + "' on node " + own_node;
  keep_undeliverable(store, message.id, describe(message, reason), message.body);
  auto fields = incoming_fields(message);
  fields["why"] = reason;
  journal(store).record("undeliverable", message.to, fields);
  if (message.bounce || is_bounce_id(message.id)) {
    return Outcome::undeliverable; // a bounce that cannot be filed is kept, never bounced back
  }
  // Filed again when a crash came before the acknowledgement: it carries
  // the same id, so the sender's node files it once.
  std::string body = "UNDELIVERABLE: your message " + message.id + " to " + message.to + "@" + own_node +
                     " was not delivered: there is no perch '" + message.to + "' on node " + own_node +
                     ". It is kept there in undeliverable/" + message.id + ".\n";
  auto bounce = file_outgoing_with_id(store, Address{message.from, message.from_node}, message.to, body, Deferred::no,
                                      bounce_id(message.id));
  auto bounced = message_fields(bounce.id, message.to, bounce.to.text(), "bounce", body.size());
  bounced["of"] = message.id;
  journal(store).record("bounced", message.to, bounced);
  return Outcome::undeliverable;
}

} // namespace

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
  case Outcome::filed: return "filed";
  case Outcome::duplicate: return "duplicate";
  case Outcome::undeliverable: return "undeliverable";
  case Outcome::refused: return "refused";
  }
  return "?";
}

std::string bounce_id(std::string_view id) {
  return std::string(id) + std::string(k_bounce_suffix);
}

bool is_bounce_id(std::string_view id) {
  return id.size() > k_bounce_suffix.size() && id.substr(id.size() - k_bounce_suffix.size()) == k_bounce_suffix;
}

Outcome receive(const Store& store, const std::string& own_node, const Incoming& message) {
  // Everything that becomes a file name is checked first; what fails is kept
  // under a name of our own making, for a person to look at.
  std::optional<std::string> problem;
  auto check = [&](const char* what, std::optional<std::string> found) {
    if (found && !problem) {
      problem = std::string(what) + " " + *found;
    }
  };
  check("message id", message_id_problem(message.id));
  check("perch id", node_problem(message.to));
  check("sender id", node_problem(message.from));
  check("sender node", node_problem(message.from_node));
  if (problem) {
    // Several can be refused in one millisecond: each gets a name of its own.
    const std::string stamp = "refused-" + std::to_string(os::unix_now_ms());
    std::string name = stamp;
    for (int n = 1; !keep_undeliverable(store, name, describe(message, *problem), message.body); ++n) {
      name = stamp + "-" + std::to_string(n);
    }
    // Its fields came from the stream unchecked: the journal writes them as
    // JSON strings, which no text can break.
    nlohmann::ordered_json fields;
    fields["id"] = message.id;
    fields["from"] = message.from + "@" + message.from_node;
    fields["to"] = message.to;
    fields["kind"] = "remote";
    fields["bytes"] = message.body.size();
    fields["why"] = *problem;
    fields["kept"] = name;
    journal(store).record("refused", {}, fields);
    return Outcome::refused;
  }

  auto perch = store.find(message.to);
  std::string receipts = received_dir(store) + "/" + message.to;
  std::string receipt = receipts + "/" + message.id;
  std::string staged_dir = incoming_dir(store);
  std::string staged = staged_dir + "/" + message.id;
  bool has_receipt = present(receipt);
  if (has_receipt && !present(staged)) {
    return Outcome::duplicate;
  }
  if (!perch) {
    if (has_receipt) {
      // Filed before its perch went: the staged copy is the message.
      (void)os::remove_file(staged);
    }
    return undeliverable(store, own_node, message);
  }
  if (!has_receipt) {
    make_dirs(staged_dir);
    write_whole(store, staged, message.body);
    make_dirs(receipts);
    if (auto ec = os::write_new_file(receipt, "", store.durable()); ec && ec != std::errc::file_exists) {
      throw_system("write the receipt", receipt, ec);
    }
  }
  try {
    auto filed = file_staged_message(store, *perch, message.from + "@" + message.from_node, message.deferred,
                                     staged_dir, message.id, Filing{"remote", message.id, "received_remote"});
    if (filed.unsynced) {
      throw_system("sync the inbox of", perch->id, filed.unsynced);
    }
  } catch (const Error&) {
    // The perch may have been removed meanwhile: then the message is
    // undeliverable, not an error; otherwise it stays staged for the retry.
    auto again = store.find(message.to);
    if (again) {
      throw;
    }
    auto body = os::read_file(staged);
    if (!body) {
      throw_system("read the staged message", staged, body.error());
    }
    Incoming copy = message;
    copy.body = *body;
    auto outcome = undeliverable(store, own_node, copy);
    (void)os::remove_file(staged);
    return outcome;
  }
  return Outcome::filed;
}

void prune_receipts(const Store& store, std::size_t keep) {
  auto perches = os::list_dir(received_dir(store));
  if (!perches) {
    if (perches.error() == std::errc::no_such_file_or_directory) {
      return;
    }
    throw_system("list", received_dir(store), perches.error());
  }
  for (const auto& perch : *perches) {
    std::string dir = received_dir(store) + "/" + perch;
    auto names = os::list_dir(dir);
    if (!names) {
      throw_system("list", dir, names.error());
    }
    if (names->size() <= keep) {
      continue;
    }
    std::vector<std::pair<std::int64_t, std::string>> aged;
    for (const auto& name : *names) {
      std::string path = dir;
      path += '/';
      path += name;
      auto info = os::file_info(path);
      if (info && info->kind == os::FileKind::regular) {
        aged.emplace_back(info->mtime_s, name);
      }
    }
    if (aged.size() <= keep) {
      continue;
    }
    std::sort(aged.begin(), aged.end());
    for (std::size_t i = 0; i + keep < aged.size(); ++i) {
      (void)os::remove_file(dir + "/" + aged[i].second);
    }
  }
}

} // namespace vell::bridge
