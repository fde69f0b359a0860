/*
 * Keeps three kinds of state under the store root for talking to other nodes: the node's own name,
 * an outbox of messages bound for other nodes, and a mirror of the perches those nodes report.
 * node_name takes the name from VELL_NODE, then ROOT/node, then the host name, and can store a
 * host-derived name with a link that never replaces an existing file. Outgoing messages are filed
 * into the outbox's MailBox through file_in_box, with their routing carried in the file name, so
 * outgoing_messages rebuilds them from a directory listing alone. The mirror is written as ordered
 * JSON and read leniently, with bad entries skipped and nodes and perches sorted so the find
 * methods can binary search.
 */
#include "core/remote.hpp"

#include "core/error.hpp"
#include "os/fs.hpp"
#include "os/io.hpp"
#include "os/process.hpp"
#include "os/random.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vell {
namespace {

// A host name as a node name: up to its first '.', every byte a name cannot
// hold made '-', and at most 64 bytes.
std::string node_from_host(std::string host) {
  // When there is no '.', find gives npos and substr keeps the whole string; "Web.01.example.com"
  // becomes "Web" and "my host.lan" becomes "my-host".
  host = host.substr(0, host.find('.'));
  for (auto& c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) {
      c = '-';
    }
  }
  if (host.size() > k_max_id_length) {
    host.resize(k_max_id_length);
  }
  // A leading '-' becomes '_', so "-box" turns into "_box". An empty host stays empty, and
  // node_name then refuses it through node_problem.
  if (!host.empty() && host.front() == '-') {
    host.front() = '_';
  }
  return host;
}

// Strips trailing newline, carriage return and space, so a hand-written "box\r\n" reads as "box".
// Leading whitespace is kept, and require_node_name then rejects it.
std::string trim_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

void require_node_name(const std::string& name, const std::string& where) {
  if (auto problem = node_problem(name)) {
    throw Error(k_exit_usage, "invalid node name '" + printable(name) + "' in " + where + ": " + *problem,
                {"node names are 1 to 64 letters, digits, '_' or '-', not starting with '-'"});
  }
}

// Makes the outbox first and accepts file_exists, so filing works on first use and when racing
// another filer. The file name is built only from the seq that file_in_box hands out. The filed
// seq, name and sync result are copied back so the caller learns where the message landed.
OutgoingMessage file_outgoing_as(const Store& store, OutgoingMessage message, std::string_view body) {
  if (auto ec = os::make_dir(outbox_dir(store), 0700); ec && ec != std::errc::file_exists) {
    throw_system("create the outbox", outbox_dir(store), ec);
  }
  auto filed = file_in_box(
      store, outbox_box(store), [&](std::uint64_t seq, const std::string&) { return outgoing_file_name(seq, message); },
      body);
  message.seq = filed.seq;
  message.file = filed.name;
  message.unsynced = filed.unsynced;
  return message;
}

} // namespace

std::string node_name(const Store& store, bool store_it) {
  if (auto env = os::get_env("VELL_NODE"); env && !env->empty()) {
    require_node_name(*env, "VELL_NODE");
    return *env;
  }
  std::string path = store.root() + "/node";
  auto stored = os::read_small_file(path);
  if (stored) {
    std::string name = trim_line(*stored);
    require_node_name(name, path);
    return name;
  }
  // Any failure other than absence throws, rather than quietly falling back to a host-derived name
  // that could differ from the stored one.
  if (stored.error() != std::errc::no_such_file_or_directory) {
    throw_system("read the node name", path, stored.error());
  }
  std::string name = node_from_host(os::host_name());
  if (node_problem(name)) {
    throw Error(k_exit_usage, "cannot make a node name from the host name '" + printable(os::host_name()) + "'",
                {"set VELL_NODE, or write the node's name into " + path});
  }
  if (!store_it) {
    return name;
  }
  // Written whole under another name, then linked: two first uses at once
  // agree on the one that was linked first.
  std::string tmp = path + ".tmp." + std::to_string(os::self_pid()) + "." + os::random_token();
  if (auto ec = os::write_new_file(tmp, name + "\n", store.durable())) {
    throw_system("write the node name", tmp, ec);
  }
  // The temporary file is removed whether or not the link succeeded; after a good link the name is
  // still reachable through path.
  auto ec = os::link_noreplace(tmp, path);
  (void)os::remove_file(tmp);
  // Another process linked first. Re-reading with store_it false now finds its file and returns
  // that name, so both processes use the same one.
  if (ec == std::errc::file_exists) {
    return node_name(store, false);
  }
  if (ec) {
    throw_system("store the node name", path, ec);
  }
  return name;
}

std::string outbox_dir(const Store& store) {
  return store.root() + "/outbox";
}

MailBox outbox_box(const Store& store) {
  std::string dir = outbox_dir(store);
  return MailBox{dir, dir + "/.tmp", dir + "/.seq", dir + "/.wake"};
}

// A '.' is refused because the outgoing file name separates address, id and sender with dots, and
// a dot inside the id would shift that split.
std::optional<std::string> message_id_problem(std::string_view id) {
  if (auto problem = id_problem(id)) {
    return problem;
  }
  if (id.find('.') != std::string_view::npos) {
    return "contains '.'";
  }
  return std::nullopt;
}

std::string outgoing_file_name(std::uint64_t seq, const OutgoingMessage& message) {
  std::string name = numbered_name_prefix(seq, message.deferred);
  name += message.to.text() + "." + message.id + "." + message.sender;
  return name;
}

// The part after the numbered prefix is split at its first two dots into address, id and sender,
// and the sender takes everything after the second dot. Anything that does not fit yields nullopt
// and is skipped by outgoing_messages.
std::optional<OutgoingMessage> parse_outgoing_name(std::string_view name) {
  auto numbered = parse_numbered_name(name);
  if (!numbered) {
    return std::nullopt;
  }
  std::string_view rest = numbered->rest;
  auto first_dot = rest.find('.');
  if (first_dot == std::string_view::npos) {
    return std::nullopt;
  }
  auto second_dot = rest.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view to = rest.substr(0, first_dot);
  std::string_view id = rest.substr(first_dot + 1, second_dot - first_dot - 1);
  std::string_view sender = rest.substr(second_dot + 1);
  // Only a qualified address, one containing '@', is accepted, and every piece is validated before
  // parse_address sees it.
  if (to.find('@') == std::string_view::npos || address_problem(to) || message_id_problem(id) || id_problem(sender)) {
    return std::nullopt;
  }
  OutgoingMessage message;
  message.seq = numbered->seq;
  message.deferred = numbered->deferred;
  message.to = parse_address("address", to);
  message.id = std::string(id);
  message.sender = std::string(sender);
  message.file = std::string(name);
  return message;
}

OutgoingMessage file_outgoing(const Store& store, const Address& to, const std::string& sender, std::string_view body,
                              Deferred deferred) {
  // A failure to get random bytes throws; no message is filed without an id.
  auto id = os::random_id128();
  if (!id) {
    throw_system("make a message id from", "getrandom", id.error());
  }
  return file_outgoing_with_id(store, to, sender, body, deferred, *id);
}

OutgoingMessage file_outgoing_with_id(const Store& store, const Address& to, const std::string& sender,
                                      std::string_view body, Deferred deferred, const std::string& id) {
  OutgoingMessage message;
  message.deferred = deferred;
  message.to = to;
  message.id = id;
  message.sender = sender;
  return file_outgoing_as(store, std::move(message), body);
}

std::vector<OutgoingMessage> outgoing_messages(const Store& store) {
  std::vector<OutgoingMessage> messages;
  auto names = os::list_dir(outbox_dir(store));
  if (!names) {
    // A missing outbox means nothing has been filed yet, so the result is empty rather than an
    // error.
    if (names.error() == std::errc::no_such_file_or_directory) {
      return messages;
    }
    throw_system("list the outbox", outbox_dir(store), names.error());
  }
  for (const auto& name : *names) {
    if (auto message = parse_outgoing_name(name)) {
      messages.push_back(std::move(*message));
    }
  }
  // Orders by filing seq, with the file name as tie-break so that equal seqs still come out in a
  // fixed order.
  std::sort(messages.begin(), messages.end(), [](const OutgoingMessage& a, const OutgoingMessage& b) {
    return a.seq != b.seq ? a.seq < b.seq : a.file < b.file;
  });
  return messages;
}

const RemotePerch* RemoteNode::find(std::string_view id) const {
  // Binary search: this relies on perches being sorted by id, which parse_remote_view guarantees;
  // a view built any other way must keep that order.
  auto it = std::lower_bound(perches.begin(), perches.end(), id,
                             [](const RemotePerch& p, std::string_view key) { return p.id < key; });
  return it != perches.end() && it->id == id ? &*it : nullptr;
}

const RemoteNode* RemoteView::find(std::string_view node) const {
  auto it = std::lower_bound(nodes.begin(), nodes.end(), node,
                             [](const RemoteNode& n, std::string_view key) { return n.name < key; });
  return it != nodes.end() && it->name == node ? &*it : nullptr;
}

std::string remote_perches_path(const Store& store) {
  return store.root() + "/remote-perches.json";
}

// Perches and nodes become object keys, so an id that appears twice leaves a single entry carrying
// the later value. A missing pending count is written as null, and the text is indented by 2 with
// a final newline.
std::string remote_view_json(const RemoteView& view) {
  nlohmann::ordered_json doc;
  doc["written"] = view.written;
  doc["quiet_after"] = view.quiet_after;
  doc["nodes"] = nlohmann::ordered_json::object();
  for (const auto& node : view.nodes) {
    nlohmann::ordered_json n;
    n["seen"] = node.seen;
    n["perches"] = nlohmann::ordered_json::object();
    for (const auto& perch : node.perches) {
      nlohmann::ordered_json p;
      p["active"] = perch.active;
      p["pending"] = perch.pending ? nlohmann::ordered_json(*perch.pending) : nlohmann::ordered_json(nullptr);
      p["updated"] = perch.updated;
      p["removed"] = perch.removed;
      n["perches"][perch.id] = std::move(p);
    }
    doc["nodes"][node.name] = std::move(n);
  }
  return doc.dump(2) + "\n";
}

std::optional<RemoteView> parse_remote_view(std::string_view text) {
  // The parse does not throw; malformed text comes back as a discarded value and is reported as
  // nullopt.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  // Only an integer counts; a missing key, a float or a string gives nullopt.
  auto int_of = [](const nlohmann::json& obj, const char* key) -> std::optional<std::int64_t> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) {
      return std::nullopt;
    }
    return it->get<std::int64_t>();
  };
  // A missing or non-boolean value reads as false.
  auto bool_of = [](const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
  };
  RemoteView view;
  auto written = int_of(doc, "written");
  auto quiet = int_of(doc, "quiet_after");
  auto nodes = doc.find("nodes");
  // Only the top-level fields are required; a node or perch with missing fields gets default
  // values instead of failing the whole view.
  if (!written || !quiet || nodes == doc.end() || !nodes->is_object()) {
    return std::nullopt;
  }
  view.written = *written;
  view.quiet_after = *quiet;
  for (const auto& [name, n] : nodes->items()) {
    // Entries whose name is no valid node name, or whose value is not an object, are dropped
    // silently.
    if (node_problem(name) || !n.is_object()) {
      continue;
    }
    RemoteNode node;
    node.name = name;
    node.seen = int_of(n, "seen").value_or(0);
    auto perches = n.find("perches");
    if (perches != n.end() && perches->is_object()) {
      for (const auto& [id, p] : perches->items()) {
        if (node_problem(id) || !p.is_object()) {
          continue;
        }
        RemotePerch perch;
        perch.id = id;
        perch.active = bool_of(p, "active");
        // Only a non-negative integer sets pending; null, a negative number or a float all leave
        // it empty.
        if (auto it = p.find("pending"); it != p.end() && it->is_number_unsigned()) {
          perch.pending = it->get<std::uint64_t>();
        }
        perch.updated = int_of(p, "updated").value_or(0);
        perch.removed = bool_of(p, "removed");
        node.perches.push_back(std::move(perch));
      }
    }
    // Both sorts set up the ordering that RemoteNode::find and RemoteView::find search by.
    std::sort(node.perches.begin(), node.perches.end(),
              [](const RemotePerch& a, const RemotePerch& b) { return a.id < b.id; });
    view.nodes.push_back(std::move(node));
  }
  std::sort(view.nodes.begin(), view.nodes.end(),
            [](const RemoteNode& a, const RemoteNode& b) { return a.name < b.name; });
  return view;
}

RemoteView read_remote_view(const Store& store) {
  std::string path = remote_perches_path(store);
  auto text = os::read_file(path);
  if (!text) {
    // No mirror means no bridge has run yet, so the view is empty.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return RemoteView{};
    }
    throw_system("read the perches of other nodes", path, text.error());
  }
  auto view = parse_remote_view(*text);
  // A malformed mirror throws rather than reading as empty, so a damaged file is never taken to
  // mean that no remote perches exist.
  if (!view) {
    throw Error(k_exit_system, "the perches of other nodes in '" + path + "' are not well formed",
                {"vell-bridge writes it again while it runs; remove it to start over"});
  }
  return std::move(*view);
}

void write_remote_view(const Store& store, const RemoteView& view) {
  std::string path = remote_perches_path(store);
  // The write is atomic, and durable when the store asks for it, so readers see either the old
  // mirror or the new one.
  if (auto ec = os::write_file_atomic(path, remote_view_json(view), store.durable())) {
    throw_system("write", path, ec);
  }
}

} // namespace vell
