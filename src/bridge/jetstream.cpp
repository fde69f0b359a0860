/*
 * Wraps the NATS C client for the bridge: one connection, a JetStream context, a work-queue stream
 * for messages and a key-value bucket for heartbeats and perches. ensure_stream_and_bucket must
 * succeed before kv_put or kv_watch, since it alone sets m_kv, and reset_consumer must run before
 * fetch, since it makes m_sub. Publishing is asynchronous: publish_batch clears m_acks, sends,
 * waits, then reads what on_publish_ack recorded under m_acks_mutex, keyed by message id. A
 * disconnect sets m_lost from a client thread, and the receiver loop reads it to rebuild its
 * consumer.
 */
#include "bridge/jetstream.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vell::bridge {
namespace {

// Durations go to the client in nanoseconds, as in the stream's Duplicates and the consumer's
// AckWait.
constexpr std::int64_t k_ns_per_ms = std::int64_t{1000} * 1000;
constexpr std::int64_t k_ns_per_s = 1000 * k_ns_per_ms;
// How long the stream remembers a message id to drop a second publish of it.
constexpr std::int64_t k_duplicate_window_ns = std::int64_t{60} * 60 * k_ns_per_s;
// How long a message handed out may stay unacknowledged before the server
// hands it out again; a reset of the consumer brings it back sooner.
constexpr std::int64_t k_ack_wait_ns = 60 * k_ns_per_s;

// Any status but NATS_OK becomes a NatsError; the bridge loops catch NatsError to report it and
// try again, so these failures are retried rather than ending the process.
void check(natsStatus status, const std::string& what, jsErrCode js_code = static_cast<jsErrCode>(0)) {
  if (status != NATS_OK) {
    throw NatsError(what, status, static_cast<int>(js_code));
  }
}

// The closure is &m_lost, given at setup; it runs on a client thread, hence the atomic store, and
// the receiver swaps it back to false when it resets its consumer.
void on_disconnected(natsConnection* /*conn*/, void* closure) {
  static_cast<std::atomic<bool>*>(closure)->store(true);
}

// One durable consumer per node, so a restarted bridge for the same node finds and replaces its
// own.
std::string consumer_name(const std::string& node) {
  return "node-" + node;
}

// The pause before reconnect attempt `attempts`: 100 ms doubling up to 2 s,
// with up to a quarter more at random, so that many bridges losing one
// server do not all come back in the same instant.
int64_t reconnect_delay(natsConnection* /*conn*/, int attempts, void* /*closure*/) {
  std::int64_t ms = 100;
  // Doubles once per attempt after the first: attempt 1 gives 100 ms, attempt 3 gives 400 ms,
  // attempt 6 and later hit the 2000 ms cap.
  for (int i = 1; i < attempts && ms < 2000; ++i) {
    ms *= 2;
  }
  ms = std::min<std::int64_t>(ms, 2000);
  // The jitter is rand() % (ms/4 + 1): 0 to 25 ms extra at 100 ms, 0 to 500 ms at 2000 ms.
  return ms + static_cast<std::int64_t>(std::rand() % static_cast<int>(ms / 4 + 1));
}

} // namespace

// Reads as "WHAT: status text (JetStream error N)"; a js_code of 0 leaves the parenthesis out.
NatsError::NatsError(const std::string& what, natsStatus status, int js_code)
    : std::runtime_error(what + ": " + natsStatus_GetText(status) +
                         (js_code != 0 ? " (JetStream error " + std::to_string(js_code) + ")" : std::string())),
      m_status(status), m_js_code(js_code) {}

// A missing header reads as an empty string, so the receiver gets an empty id or sender rather
// than an error.
std::string Delivered::header(const char* key) const {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) {
    return {};
  }
  return value;
}

// The view points into the natsMsg and is valid only until done() destroys it.
std::string_view Delivered::body() const {
  const char* data = natsMsg_GetData(msg);
  int len = natsMsg_GetDataLength(msg);
  return data == nullptr || len <= 0 ? std::string_view() : std::string_view(data, static_cast<std::size_t>(len));
}

JetStream::JetStream(const ConnectOptions& options) : m_options(options) {
  check(natsOptions_Create(&m_opts), "cannot set up the NATS client");
  std::vector<const char*> servers;
  servers.reserve(options.servers.size());
  for (const auto& server : options.servers) {
    servers.push_back(server.c_str());
  }
  check(natsOptions_SetServers(m_opts, servers.data(), static_cast<int>(servers.size())), "bad --server");
  if (!options.token.empty()) {
    check(natsOptions_SetToken(m_opts, options.token.c_str()), "cannot use the token");
  }
  if (!options.creds_file.empty()) {
    check(natsOptions_SetUserCredentialsFromFiles(m_opts, options.creds_file.c_str(), nullptr),
          "cannot use the credentials file");
  }
  // Reconnect for ever, with a growing pause, and keep what is published
  // meanwhile out of the client's buffer: a publish fails instead, and the
  // outbox keeps the message.
  check(natsOptions_SetMaxReconnect(m_opts, -1), "cannot set reconnects");
  check(natsOptions_SetCustomReconnectDelay(m_opts, reconnect_delay, nullptr), "cannot set the reconnect delay");
  check(natsOptions_SetRetryOnFailedConnect(m_opts, true, nullptr, nullptr), "cannot set connect retries");
  check(natsOptions_SetReconnectBufSize(m_opts, 0), "cannot set the reconnect buffer");
  check(natsOptions_SetTimeout(m_opts, 2000), "cannot set the connect timeout");
  check(natsOptions_SetDisconnectedCB(m_opts, on_disconnected, &m_lost), "cannot watch the connection");
  natsStatus status = natsConnection_Connect(&m_conn, m_opts);
  // Not connected yet: the client keeps trying in the background.
  if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED) {
    check(status, "cannot connect to " + options.servers.front());
  }
  jsOptions jso;
  jsOptions_Init(&jso);
  jso.Wait = 5000;
  // Every async publish's outcome comes to on_publish_ack with this object as closure; MaxPending
  // 1024 is above the 256 messages a bridge batch holds.
  jso.PublishAsync.AckHandler = on_publish_ack;
  jso.PublishAsync.AckHandlerClosure = this;
  jso.PublishAsync.MaxPending = 1024;
  check(natsConnection_JetStream(&m_js, m_conn, &jso), "cannot use JetStream");
}

// Watcher and bucket go before the context, the subscription before the connection, the options
// last.
JetStream::~JetStream() {
  if (m_watcher != nullptr) {
    kvWatcher_Destroy(m_watcher);
  }
  if (m_kv != nullptr) {
    kvStore_Destroy(m_kv);
  }
  if (m_sub != nullptr) {
    natsSubscription_Destroy(m_sub);
  }
  if (m_js != nullptr) {
    jsCtx_Destroy(m_js);
  }
  if (m_conn != nullptr) {
    natsConnection_Destroy(m_conn);
  }
  if (m_opts != nullptr) {
    natsOptions_Destroy(m_opts);
  }
}

bool JetStream::connected() const {
  return natsConnection_Status(m_conn) == NATS_CONN_STATUS_CONNECTED;
}

void JetStream::ensure_stream_and_bucket() {
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, m_js, k_stream, nullptr, &code);
  // Only NATS_NOT_FOUND leads to creating the stream; any other failure falls through to the check
  // below.
  if (status == NATS_NOT_FOUND) {
    const char* subjects[] = {"vell.>"};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = k_stream;
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    // A message is removed once its node's bridge acknowledged it.
    cfg.Retention = js_WorkQueuePolicy;
    cfg.Duplicates = k_duplicate_window_ns;
    cfg.Replicas = m_options.replicas;
    status = js_AddStream(&info, m_js, &cfg, nullptr, &code);
    if (status != NATS_OK) {
      // Another bridge may have made it a moment before (the server then
      // says the name or the subjects are taken): use the one that is there.
      jsErrCode again = static_cast<jsErrCode>(0);
      if (js_GetStreamInfo(&info, m_js, k_stream, nullptr, &again) == NATS_OK) {
        status = NATS_OK;
      }
    }
  }
  check(status, std::string("cannot make or find the stream ") + k_stream, code);
  // The stream is checked even when just created; a mismatch is a NatsError, so the startup loop
  // in run reports it once and tries again every 2 s (20 waits of 100 ms) until stopped.
  bool ok = info->Config != nullptr && info->Config->SubjectsLen == 1 &&
            std::strcmp(info->Config->Subjects[0], "vell.>") == 0 && info->Config->Storage == js_FileStorage &&
            info->Config->Retention == js_WorkQueuePolicy;
  jsStreamInfo_Destroy(info);
  if (!ok) {
    throw NatsError(std::string("the stream ") + k_stream +
                        " exists with another configuration (subjects vell.>, file storage, work queue expected)",
                    NATS_INVALID_ARG);
  }

  // The bucket is opened once and kept; History 1 holds only the latest value per key, enough for
  // heartbeats and perch states.
  if (m_kv == nullptr) {
    status = js_KeyValue(&m_kv, m_js, k_bucket);
    if (status == NATS_NOT_FOUND) {
      kvConfig kc;
      kvConfig_Init(&kc);
      kc.Bucket = k_bucket;
      kc.History = 1;
      kc.StorageType = js_FileStorage;
      kc.Replicas = m_options.replicas;
      status = js_CreateKeyValue(&m_kv, m_js, &kc);
      if (status != NATS_OK && js_KeyValue(&m_kv, m_js, k_bucket) == NATS_OK) {
        status = NATS_OK; // made by another bridge meanwhile
      }
    }
    check(status, std::string("cannot make or find the bucket ") + k_bucket);
  }
}

// Runs on a client thread. A message without an id header records nothing, so publish_batch counts
// it as unacknowledged.
void JetStream::on_publish_ack(jsCtx* /*js*/, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
  auto* self = static_cast<JetStream*>(closure);
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
    std::lock_guard<std::mutex> guard(self->m_acks_mutex);
    self->m_acks[id] = ack != nullptr && error == nullptr;
  }
  natsMsg_Destroy(msg);
}

std::vector<bool> JetStream::publish_batch(const std::vector<Outgoing>& messages) {
  {
    std::lock_guard<std::mutex> guard(m_acks_mutex);
    // Cleared first so that acknowledgements left from an earlier batch cannot count for this one.
    m_acks.clear();
  }
  std::size_t sent = 0;
  for (const auto& message : messages) {
    natsMsg* msg = nullptr;
    if (natsMsg_Create(&msg, message.subject.c_str(), nullptr, message.body.data(),
                       static_cast<int>(message.body.size())) != NATS_OK) {
      // Stopping at the first failure keeps order: with five messages and the third refused, sent
      // is 2 and entries 2 to 4 stay false.
      break;
    }
    for (const auto& [key, value] : message.headers) {
      natsMsgHeader_Set(msg, key.c_str(), value.c_str());
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = message.msg_id.c_str();
    po.ExpectStream = k_stream;
    po.MaxWait = 5000;
    if (js_PublishMsgAsync(m_js, &msg, &po) != NATS_OK) {
      natsMsg_Destroy(msg); // not taken: the rest waits for the next round
      break;
    }
    ++sent;
  }
  std::vector<bool> acked(messages.size(), false);
  if (sent == 0) {
    return acked;
  }
  jsPubOptions wait;
  jsPubOptions_Init(&wait);
  wait.MaxWait = 10000;
  (void)js_PublishAsyncComplete(m_js, &wait);
  std::lock_guard<std::mutex> guard(m_acks_mutex);
  // Only the first `sent` entries can be true; the rest keep false and go again next round.
  for (std::size_t i = 0; i < sent; ++i) {
    auto it = m_acks.find(messages[i].msg_id);
    acked[i] = it != m_acks.end() && it->second;
  }
  return acked;
}

// 0 when the client knows no limit yet; the bridge then skips its size check.
std::size_t JetStream::max_payload() const {
  auto payload = natsConnection_GetMaxPayload(m_conn);
  return payload > 0 ? static_cast<std::size_t>(payload) : 0;
}

void JetStream::reset_consumer(const std::string& node) {
  if (m_sub != nullptr) {
    natsSubscription_Destroy(m_sub);
    m_sub = nullptr;
  }
  std::string name = consumer_name(node);
  std::string filter = "vell." + node + ".>";
  jsErrCode code = static_cast<jsErrCode>(0);
  // The stream is a work queue: what is acknowledged is gone, so a fresh
  // consumer from the start hands out exactly what is not settled, in order.
  natsStatus status = js_DeleteConsumer(m_js, k_stream, name.c_str(), nullptr, &code);
  // A consumer that is not there is fine, whether the client says so by status or by JetStream
  // code.
  if (status != NATS_OK && status != NATS_NOT_FOUND && code != JSConsumerNotFoundErr) {
    check(status, "cannot reset the consumer " + name, code);
  }
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  cc.Durable = name.c_str();
  cc.DeliverPolicy = js_DeliverAll;
  cc.AckPolicy = js_AckExplicit;
  cc.AckWait = k_ack_wait_ns;
  // Redelivery never gives up; with AckWait of 60 s an unacknowledged message returns a minute
  // later, or at once after a reset.
  cc.MaxDeliver = -1;
  cc.FilterSubject = filter.c_str();
  // At most 4096 messages may be handed out unacknowledged, well above the batch of 64 fetched by
  // default.
  cc.MaxAckPending = 4096;
  cc.Replicas = m_options.replicas;
  jsConsumerInfo* info = nullptr;
  check(js_AddConsumer(&info, m_js, k_stream, &cc, nullptr, &code), "cannot make the consumer " + name, code);
  jsConsumerInfo_Destroy(info);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = k_stream;
  so.Consumer = name.c_str();
  so.ManualAck = true;
  check(js_PullSubscribe(&m_sub, m_js, filter.c_str(), name.c_str(), nullptr, &so, &code),
        "cannot subscribe to " + filter, code);
}

std::vector<Delivered> JetStream::fetch(int batch, int timeout_ms) {
  std::vector<Delivered> out;
  natsMsgList list{nullptr, 0};
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = natsSubscription_Fetch(&list, m_sub, batch, timeout_ms, &code);
  // Nothing arrived within timeout_ms: an empty batch, not an error.
  if (status == NATS_TIMEOUT) {
    return out;
  }
  check(status, "cannot fetch messages", code);
  for (int i = 0; i < list.Count; ++i) {
    Delivered d;
    d.msg = list.Msgs[i];
    // Ownership moves to Delivered; nulling it keeps natsMsgList_Destroy from freeing it, so each
    // Delivered must reach done().
    list.Msgs[i] = nullptr;
    d.subject = natsMsg_GetSubject(d.msg);
    out.push_back(std::move(d));
  }
  natsMsgList_Destroy(&list);
  return out;
}

void JetStream::ack(const Delivered& message) {
  // Acknowledging does not free the message; done() still has to follow.
  check(natsMsg_Ack(message.msg, nullptr), "cannot acknowledge a message");
}

void JetStream::done(Delivered& message) {
  natsMsg_Destroy(message.msg);
  message.msg = nullptr;
}

void JetStream::kv_put(const std::string& key, const std::string& value) {
  std::uint64_t rev = 0;
  // The revision is not used; a failed put throws, and the registry loop retries.
  check(kvStore_Put(&rev, m_kv, key.c_str(), value.data(), static_cast<int>(value.size())), "cannot put " + key);
}

void JetStream::kv_watch() {
  if (m_watcher != nullptr) {
    kvWatcher_Destroy(m_watcher);
    m_watcher = nullptr;
  }
  check(kvStore_WatchAll(&m_watcher, m_kv, nullptr), "cannot watch the bucket");
}

std::optional<KvUpdate> JetStream::kv_next(int timeout_ms) {
  kvEntry* entry = nullptr;
  natsStatus status = kvWatcher_Next(&entry, m_watcher, timeout_ms);
  if (status == NATS_TIMEOUT) {
    return std::nullopt;
  }
  check(status, "cannot watch the bucket");
  if (entry == nullptr) {
    // A null entry marks the end of the bucket's current values; the registry waits for this empty
    // key before reporting or mirroring.
    return KvUpdate{}; // the end of the current values
  }
  KvUpdate update;
  update.key = kvEntry_Key(entry);
  // Any operation but a put, delete or purge alike, counts as removal and carries no value.
  update.deleted = kvEntry_Operation(entry) != kvOp_Put;
  if (!update.deleted) {
    update.value.assign(static_cast<const char*>(kvEntry_Value(entry)),
                        static_cast<std::size_t>(kvEntry_ValueLen(entry)));
  }
  // Creation time comes in nanoseconds and is kept in whole seconds.
  update.created_s = kvEntry_Created(entry) / k_ns_per_s;
  kvEntry_Destroy(entry);
  return update;
}

void JetStream::drain() {
  if (m_conn != nullptr) {
    // Gives puts and acknowledgements still buffered up to 2 s to reach the server before the
    // destructor closes the connection.
    natsConnection_FlushTimeout(m_conn, 2000);
  }
}

} // namespace vell::bridge
