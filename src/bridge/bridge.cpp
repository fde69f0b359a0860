#include "bridge/bridge.hpp"

#include "bridge/jetstream.hpp"
#include "bridge/receive.hpp"
#include "core/error.hpp"
#include "core/inbox.hpp"
#include "core/journal.hpp"
#include "core/lifecycle.hpp"
#include "core/remote.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/io.hpp"
#include "os/lock.hpp"
#include "os/process.hpp"
#include "os/wake.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace vell::bridge {
namespace {

std::mutex g_log_mutex;

void log(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_log_mutex);
  os::write_stderr_line("vell-bridge: " + line);
}

// The test hook: VELL_BRIDGE_CRASH=POINT[:N] kills this process at the Nth
// time (the first without N) it passes POINT: "after-file" (a message filed
// in its inbox, not yet acknowledged) or "after-publish" (a message published
// and acknowledged by the stream, not yet removed from the outbox). Read by
// vell-bridge alone; for tests that must land in those windows.
class CrashPoint {
public:
  explicit CrashPoint(const char* point) {
    auto env = os::get_env("VELL_BRIDGE_CRASH");
    if (!env) {
      return;
    }
    std::string value = *env;
    auto colon = value.find(':');
    std::string name = value.substr(0, colon);
    if (name != point) {
      return;
    }
    m_armed = true;
    if (colon != std::string::npos) {
      m_left = std::max(1L, std::strtol(value.c_str() + colon + 1, nullptr, 10));
    }
  }
  void pass() {
    if (m_armed && --m_left == 0) {
      os::kill_self();
    }
  }

private:
  bool m_armed = false;
  long m_left = 1;
};

// A pause that grows from 100 ms to 5 s while failures go on; waits in
// small steps so that a stop request is seen.
class Backoff {
public:
  void fail(const std::atomic<bool>& stop) {
    m_ms = m_ms == 0 ? 100 : std::min(m_ms * 2, 5000);
    for (int waited = 0; waited < m_ms && !stop; waited += 50) {
      os::sleep_ms(50);
    }
  }
  void ok() { m_ms = 0; }
  bool failing() const { return m_ms != 0; }

private:
  int m_ms = 0;
};

// Says a failure once while it lasts, and again when it changes.
class Trouble {
public:
  void report(const std::string& what) {
    if (what != m_last) {
      log(what);
      m_last = what;
    }
  }
  void clear(const std::string& recovered) {
    if (!m_last.empty()) {
      log(recovered);
      m_last.clear();
    }
  }

private:
  std::string m_last;
};

std::string read_secret_file(const std::string& path, const std::string& what) {
  auto info = os::file_info(path);
  if (!info) {
    throw_system("look at the " + what, path, info.error());
  }
  if (info->kind != os::FileKind::regular) {
    throw Error(k_exit_usage, "the " + what + " '" + path + "' is not a regular file");
  }
  if ((info->mode & 077) != 0) {
    throw Error(k_exit_usage, "the " + what + " '" + path + "' can be read by group or others; refusing to use it",
                {"make it private: chmod 600 '" + path + "'"});
  }
  auto text = os::read_file(path);
  if (!text) {
    throw_system("read the " + what, path, text.error());
  }
  return *text;
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

class Bridge {
public:
  Bridge(const Settings& settings, Store store, std::string node, JetStream& js)
      : m_settings(settings), m_store(std::move(store)), m_node(std::move(node)), m_js(js) {
    // What the last run mirrored stays known until the bucket says otherwise.
    try {
      for (auto& known : read_remote_view(m_store).nodes) {
        m_nodes[known.name] = std::move(known);
      }
    } catch (const Error& e) {
      log(std::string(e.what()) + "; it is written anew from the bucket");
    }
  }

  std::atomic<bool> stop{false};

  void publisher();
  void receiver();
  void registry(os::Wakeup& wakeup);

private:
  bool publish_batch(const std::vector<OutgoingMessage>& messages, Trouble& trouble);
  void keep_too_large(const OutgoingMessage& message, const std::string& path, const std::string& body,
                      std::size_t limit);
  void apply(const KvUpdate& update);
  void report_perches();
  void write_mirror();

  const Settings& m_settings;
  Store m_store;
  std::string m_node;
  JetStream& m_js;

  // This node's perches as last reported, and the other nodes' as watched.
  std::map<std::string, RemotePerch> m_reported;
  std::map<std::string, RemoteNode> m_nodes;
};

// The outbox's messages are published a batch at a time: each batch goes
// out without waiting for each acknowledgement, then every message the
// stream acknowledged, up to the first it did not, is removed from the
// outbox. What is left goes again in the next batch; a message the stream
// held already is recognised by its id. False when some could not be published.
bool Bridge::publish_batch(const std::vector<OutgoingMessage>& messages, Trouble& trouble) {
  static CrashPoint after_publish("after-publish");
  constexpr std::size_t k_batch = 256;
  constexpr std::size_t k_batch_bytes = std::size_t{8} * 1024 * 1024;
  std::vector<JetStream::Outgoing> batch;
  std::vector<std::string> paths;
  std::size_t bytes = 0;
  std::size_t limit = m_js.max_payload();
  for (const auto& message : messages) {
    if (batch.size() == k_batch || (bytes >= k_batch_bytes && !batch.empty()) || stop) {
      break;
    }
    std::string path = outbox_dir(m_store) + "/" + message.file;
    auto body = os::read_file(path);
    if (!body) {
      if (body.error() == std::errc::no_such_file_or_directory) {
        continue; // gone meanwhile
      }
      throw_system("read", path, body.error());
    }
    if (limit != 0 && body->size() + 1024 > limit) {
      if (!batch.empty()) {
        break; // in order: what comes before it goes first
      }
      keep_too_large(message, path, *body, limit);
      continue;
    }
    JetStream::Outgoing out;
    out.subject = "vell." + message.to.node + "." + message.to.id;
    out.msg_id = message.id;
    out.headers = {{"Vell-From", message.sender},
                   {"Vell-Node", m_node},
                   {"Vell-Kind", message.deferred == Deferred::yes ? "d" : "n"}};
    if (is_bounce_id(message.id)) {
      out.headers["Vell-Bounce"] = "1";
    }
    bytes += body->size();
    out.body = std::move(*body);
    batch.push_back(std::move(out));
    paths.push_back(std::move(path));
  }
  if (batch.empty()) {
    return true;
  }
  auto acked = m_js.publish_batch(batch);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!acked[i]) {
      trouble.report(std::string(m_js.connected() ? "the stream did not acknowledge a message"
                                                  : "not connected to a NATS server") +
                     "; the outbox keeps its messages and they go when it works again");
      return false;
    }
    after_publish.pass();
    if (auto ec = os::remove_file(paths[i])) {
      // Published: sending it again is recognised by its id.
      throw_system("remove the published message", paths[i], ec);
    }
    const auto& sent = messages[i];
    auto fields = message_fields(sent.id, sent.sender, sent.to.text(),
                                 sent.deferred == Deferred::yes ? "deferred" : "normal", batch[i].body.size());
    fields["node"] = sent.to.node;
    journal(m_store).record("published", sent.to.text(), fields);
  }
  trouble.clear("publishing again");
  return true;
}

// A message larger than the servers take is refused whatever happens: kept
// in undeliverable/, and its sender told.
void Bridge::keep_too_large(const OutgoingMessage& message, const std::string& path, const std::string& body,
                            std::size_t limit) {
  std::string dir = m_store.root() + "/undeliverable";
  if (auto ec = os::make_dirs(dir, 0700)) {
    throw_system("create", dir, ec);
  }
  std::string kept = dir + "/" + message.id;
  if (auto ec = os::write_file_atomic(kept, body, m_store.durable())) {
    throw_system("write", kept, ec);
  }
  if (auto sender = m_store.find(message.sender)) {
    file_message(m_store, *sender, message.to.text(),
                 "UNDELIVERABLE: your message to " + message.to.text() + " (" + std::to_string(body.size()) +
                     " bytes) is larger than the NATS servers take (" + std::to_string(limit) +
                     " bytes with headers). It is kept in " + kept + ".\n",
                 Deferred::no, Filing{"notice"});
  }
  if (auto ec = os::remove_file(path)) {
    throw_system("remove", path, ec);
  }
  log("message " + message.id + " to " + message.to.text() + " is too large for the servers; kept in " + kept);
  auto fields = message_fields(message.id, message.sender, message.to.text(), "normal", body.size());
  fields["why"] = "larger than the servers take (" + std::to_string(limit) + " bytes with headers)";
  fields["path"] = kept;
  journal(m_store).record("undeliverable", message.sender, fields);
}

void Bridge::publisher() {
  std::string dir = outbox_dir(m_store);
  Backoff backoff;
  Trouble trouble;
  os::DirWatch watch;
  bool watching = false;
  while (!stop) {
    try {
      if (!watching) {
        if (auto ec = os::make_dirs(dir, 0700)) {
          throw_system("create the outbox", dir, ec);
        }
        watching = !watch.watch(dir);
      }
      auto messages = outgoing_messages(m_store);
      if (messages.empty()) {
        backoff.ok();
        watch.wait(watching ? 1000 : 100);
        continue;
      }
      bool all = publish_batch(messages, trouble);
      if (all) {
        backoff.ok();
      } else {
        backoff.fail(stop);
      }
    } catch (const Error& e) {
      trouble.report(e.what());
      backoff.fail(stop);
    }
  }
}

void Bridge::receiver() {
  static CrashPoint after_file("after-file");
  Backoff backoff;
  Trouble trouble;
  bool reset = true;
  std::string prefix = "vell." + m_node + ".";
  while (!stop) {
    std::vector<Delivered> batch;
    try {
      if (reset || m_js.lost().exchange(false)) {
        m_js.reset_consumer(m_node);
        reset = false;
      }
      batch = m_js.fetch(m_settings.batch, 500);
      trouble.clear("receiving again");
    } catch (const NatsError& e) {
      trouble.report(std::string(e.what()) + "; trying again");
      reset = true;
      backoff.fail(stop);
      continue;
    }
    for (auto& delivered : batch) {
      if (stop || reset) {
        m_js.done(delivered); // not settled: handed out again after the reset
        continue;
      }
      try {
        Incoming message;
        message.id = delivered.header("Nats-Msg-Id");
        message.to = delivered.subject.rfind(prefix, 0) == 0 ? delivered.subject.substr(prefix.size()) : "";
        message.from = delivered.header("Vell-From");
        message.from_node = delivered.header("Vell-Node");
        message.deferred = delivered.header("Vell-Kind") == "d" ? Deferred::yes : Deferred::no;
        message.bounce = delivered.header("Vell-Bounce") == "1";
        message.body = delivered.body();
        auto outcome = receive(m_store, m_node, message);
        if (outcome == Outcome::undeliverable || outcome == Outcome::refused) {
          log("message " + printable(message.id) + " for " + printable(message.to) + " from " +
              printable(message.from) + "@" + printable(message.from_node) + ": " + outcome_name(outcome) +
              ", kept in " + m_store.root() + "/undeliverable");
        }
        after_file.pass();
        m_js.ack(delivered);
        backoff.ok();
      } catch (const std::exception& e) {
        trouble.report(std::string(e.what()) + "; the message stays in the stream and comes again");
        reset = true;
      }
      m_js.done(delivered);
    }
    if (reset) {
      backoff.fail(stop);
    }
  }
}

void Bridge::apply(const KvUpdate& update) {
  // "n.NODE": a node's heartbeat; "p.NODE.ID": a node's perch.
  if (update.key.rfind("n.", 0) == 0) {
    std::string node = update.key.substr(2);
    if (node_problem(node) || node == m_node) {
      return;
    }
    auto& entry = m_nodes[node];
    entry.name = node;
    entry.seen = update.deleted ? 0 : update.created_s;
    return;
  }
  if (update.key.rfind("p.", 0) != 0) {
    return;
  }
  auto dot = update.key.find('.', 2);
  if (dot == std::string::npos) {
    return;
  }
  std::string node = update.key.substr(2, dot - 2);
  std::string id = update.key.substr(dot + 1);
  if (node_problem(node) || node_problem(id)) {
    return;
  }
  RemotePerch perch;
  perch.id = id;
  perch.updated = update.created_s;
  perch.removed = update.deleted;
  if (!update.deleted) {
    auto doc = nlohmann::json::parse(update.value, nullptr, false);
    if (doc.is_object()) {
      auto flag = [&](const char* key) {
        auto it = doc.find(key);
        return it != doc.end() && it->is_boolean() && it->get<bool>();
      };
      perch.active = flag("active");
      perch.removed = flag("removed");
      if (auto it = doc.find("pending"); it != doc.end() && it->is_number_unsigned()) {
        perch.pending = it->get<std::uint64_t>();
      }
    }
  }
  if (node == m_node) {
    m_reported[id] = perch;
    return;
  }
  auto& entry = m_nodes[node];
  entry.name = node;
  auto it = std::find_if(entry.perches.begin(), entry.perches.end(), [&](const RemotePerch& p) { return p.id == id; });
  if (it != entry.perches.end()) {
    *it = perch;
  } else {
    entry.perches.push_back(perch);
  }
}

void Bridge::report_perches() {
  auto entries = walk(m_store);
  if (!entries) {
    return;
  }
  HolderCache holders(m_store);
  std::map<std::string, RemotePerch> now;
  for (const auto& entry : *entries) {
    if (node_problem(entry.perch.id)) {
      continue; // an id with '.' cannot be addressed from another node
    }
    RemotePerch perch;
    perch.id = entry.perch.id;
    auto state = activity(entry.perch, entry.record, &holders);
    perch.active = state.life == Life::alive;
    try {
      perch.pending = count_pending_if_small(entry.perch);
    } catch (const Error&) {
      perch.pending.reset();
    }
    now[perch.id] = perch;
  }
  auto value = [](const RemotePerch& perch) {
    nlohmann::ordered_json doc;
    doc["active"] = perch.active;
    doc["pending"] = perch.pending ? nlohmann::ordered_json(*perch.pending) : nlohmann::ordered_json(nullptr);
    doc["removed"] = perch.removed;
    return doc.dump();
  };
  for (auto& [id, perch] : now) {
    auto it = m_reported.find(id);
    if (it == m_reported.end() || it->second.active != perch.active || it->second.pending != perch.pending ||
        it->second.removed) {
      m_js.kv_put("p." + m_node + "." + id, value(perch));
      m_reported[id] = perch;
    }
  }
  // A perch that is gone is reported removed: a send to it is refused, where
  // a perch of a node that is only quiet still takes messages.
  for (auto& [id, perch] : m_reported) {
    if (!perch.removed && now.find(id) == now.end()) {
      perch.removed = true;
      perch.active = false;
      m_js.kv_put("p." + m_node + "." + id, value(perch));
    }
  }
  nlohmann::ordered_json heartbeat;
  heartbeat["interval"] = m_settings.interval_s;
  m_js.kv_put("n." + m_node, heartbeat.dump());
}

void Bridge::write_mirror() {
  RemoteView view;
  view.written = os::unix_now();
  view.quiet_after = m_settings.quiet_after_s;
  for (auto& [name, node] : m_nodes) {
    RemoteNode copy = node;
    std::sort(copy.perches.begin(), copy.perches.end(),
              [](const RemotePerch& a, const RemotePerch& b) { return a.id < b.id; });
    view.nodes.push_back(std::move(copy));
  }
  write_remote_view(m_store, view);
}

void Bridge::registry(os::Wakeup& wakeup) {
  Backoff backoff;
  Trouble trouble;
  bool watching = false;
  std::int64_t next_report = 0;
  int reports = 0;
  while (!stop) {
    if (wakeup.stop_requested()) {
      stop = true;
      break;
    }
    try {
      if (!watching) {
        // The bucket's current values come first, then an end marker; only
        // after them is anything reported or mirrored: a mirror written from
        // what came so far would drop the perches of other nodes, and a
        // report would miss the perches removed while this bridge was away.
        m_js.kv_watch();
        for (bool current = false; !current && !stop;) {
          auto update = m_js.kv_next(200);
          if (update) {
            current = update->key.empty();
            if (!current) {
              apply(*update);
            }
          }
          if (wakeup.stop_requested()) {
            stop = true;
          }
        }
        watching = true;
        continue;
      }
      // Updates until the next report is due, in short waits so that a
      // stop request is seen.
      while (!stop && os::monotonic_ms() < next_report) {
        auto update = m_js.kv_next(200);
        if (update && !update->key.empty()) {
          apply(*update);
        }
        if (wakeup.stop_requested()) {
          stop = true;
        }
      }
      if (stop) {
        break;
      }
      report_perches();
      write_mirror();
      if (++reports % 12 == 1) {
        prune_receipts(m_store);
      }
      next_report = os::monotonic_ms() + std::int64_t{m_settings.interval_s} * 1000;
      trouble.clear("reporting perches again");
      backoff.ok();
    } catch (const NatsError& e) {
      trouble.report(std::string(e.what()) + "; trying again");
      watching = false;
      backoff.fail(stop);
    } catch (const Error& e) {
      trouble.report(e.what());
      backoff.fail(stop);
    }
    if (wakeup.stop_requested()) {
      stop = true;
    }
  }
}

} // namespace

int run(const Settings& settings) {
  // Stop signals are taken over before any thread starts, so that every
  // thread has them blocked and the registry loop alone receives them.
  os::Wakeup wakeup;
  os::ignore_sigpipe();
  Store store = Store::from_environment();
  store.ensure_root();
  std::string node = node_name(store, true);

  std::string dir = store.root() + "/bridge";
  if (auto ec = os::make_dirs(dir, 0700)) {
    throw_system("create", dir, ec);
  }
  os::FileLock lock(dir + "/.lock");
  std::error_code ec;
  if (!lock.try_acquire(ec)) {
    if (ec) {
      throw_system("lock", lock.path(), ec);
    }
    throw Error(k_exit_busy, "another vell-bridge runs for node " + node + " (it holds " + lock.path() + ")");
  }

  ConnectOptions options;
  options.servers = settings.servers;
  options.replicas = settings.replicas;
  if (!settings.token_file.empty()) {
    options.token = trim(read_secret_file(settings.token_file, "token file"));
  }
  if (!settings.creds_file.empty()) {
    read_secret_file(settings.creds_file, "credentials file");
    options.creds_file = settings.creds_file;
  }

  JetStream js(options);
  Bridge bridge(settings, store, node, js);
  log("node " + node + ", state root " + store.root() + ", servers " + settings.servers.front() +
      (settings.servers.size() > 1 ? " and " + std::to_string(settings.servers.size() - 1) + " more" : ""));

  // The stream and the bucket before anything else; the servers may be
  // away for a while.
  Trouble trouble;
  while (!bridge.stop) {
    try {
      js.ensure_stream_and_bucket();
      break;
    } catch (const NatsError& e) {
      trouble.report(std::string(e.what()) + "; trying again");
    }
    for (int i = 0; i < 20 && !bridge.stop; ++i) {
      bridge.stop = wakeup.wait(100) == os::Wakeup::Reason::stop;
    }
  }
  if (bridge.stop) {
    return k_exit_ok;
  }
  log("ready");
  std::thread publisher([&] { bridge.publisher(); });
  std::thread receiver([&] { bridge.receiver(); });
  bridge.registry(wakeup);
  bridge.stop = true;
  publisher.join();
  receiver.join();
  js.drain();
  log("stopped");
  return k_exit_ok;
}

} // namespace vell::bridge
