// The little of NATS JetStream that vell-bridge uses, over the C client:
// one connection, the message stream with one durable pull consumer per node,
// and the key-value bucket of perches. Every failure is an exception naming
// what failed; the caller retries with a pause.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vell::bridge {

class NatsError : public std::runtime_error {
public:
  NatsError(const std::string& what, natsStatus status, int js_code = 0);
  natsStatus status() const { return m_status; }
  int js_code() const { return m_js_code; }

private:
  natsStatus m_status;
  int m_js_code;
};

inline constexpr const char* k_stream = "VELL";
inline constexpr const char* k_bucket = "vell-perches";

struct ConnectOptions {
  std::vector<std::string> servers;
  std::string token;      // empty: none
  std::string creds_file; // empty: none
  int replicas = 1;       // of the stream and the bucket, when they are made
};

// A message handed out by the consumer.
struct Delivered {
  natsMsg* msg = nullptr;
  std::string subject;
  std::string header(const char* key) const;
  std::string_view body() const;
};

// A key-value entry as the watcher reports it.
struct KvUpdate {
  std::string key;
  std::string value; // empty for a deletion
  bool deleted = false;
  std::int64_t created_s = 0; // server time of the entry
};

class JetStream {
public:
  // Connects (retrying in the background while the servers are away) and
  // makes or checks the stream and the bucket.
  explicit JetStream(const ConnectOptions& options);
  ~JetStream();
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;

  // Set whenever the connection was lost; a consumer must then be reset to
  // keep the order (what was in flight comes again, before anything newer).
  std::atomic<bool>& lost() { return m_lost; }
  bool connected() const;

  // Makes or checks the stream and the bucket (after a server restart with a
  // fresh store they may be gone).
  void ensure_stream_and_bucket();

  // Publishes `messages` in order without waiting for each acknowledgement,
  // then waits for all of them (at most some seconds): true for each the
  // stream acknowledged (a duplicate included). Never throws for a message
  // that failed: it is false.
  struct Outgoing {
    std::string subject;
    std::string msg_id;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  std::vector<bool> publish_batch(const std::vector<Outgoing>& messages);

  std::size_t max_payload() const;

  // (Re)creates the node's durable consumer so that it hands out, from the
  // first message not yet acknowledged, everything for "vell.NODE.>", in order,
  // and binds a pull subscription to it.
  void reset_consumer(const std::string& node);

  // Up to `batch` messages, waiting at most `timeout_ms`; none on time-out.
  std::vector<Delivered> fetch(int batch, int timeout_ms);
  void ack(const Delivered& message);
  void done(Delivered& message); // releases it

  // The bucket.
  void kv_put(const std::string& key, const std::string& value);
  // Starts watching every key (the current values come first).
  void kv_watch();
  // The next update within `timeout_ms`, or nullopt.
  std::optional<KvUpdate> kv_next(int timeout_ms);

  void drain();

private:
  ConnectOptions m_options;
  natsOptions* m_opts = nullptr;
  natsConnection* m_conn = nullptr;
  jsCtx* m_js = nullptr;
  natsSubscription* m_sub = nullptr;
  kvStore* m_kv = nullptr;
  kvWatcher* m_watcher = nullptr;
  std::atomic<bool> m_lost{false};
  // The outcomes of asynchronous publishes by message id, set by the
  // client's acknowledgement callback.
  static void on_publish_ack(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure);
  std::mutex m_acks_mutex;
  std::map<std::string, bool> m_acks;
};

} // namespace vell::bridge
