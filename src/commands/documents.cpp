/*
 * Builds the JSON documents that sending commands and `list --json` write, each from a plain fact
 * struct that the command filled. Every field goes under a fixed key in a fixed order of an
 * ordered_json, with an empty optional written as null. Keys that only concern another node's
 * perch are added only when that part of the facts is present.
 */
#include "commands/documents.hpp"

namespace vell {
namespace {

using Json = nlohmann::ordered_json;

// An optional becomes its value, or JSON null when empty.
template <typename T> Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

} // namespace

Json send_document(const SendFacts& facts, const Json& extra) {
  Json doc;
  doc["kind"] = facts.kind;
  doc["target"] = facts.target;
  doc["sender"] = facts.sender;
  doc["filed"] = facts.filed;
  // An empty message id is written as null, not as an empty string.
  doc["message_id"] = or_null(facts.message_id.empty() ? std::nullopt : std::optional(facts.message_id));
  doc["deferred"] = facts.deferred;
  doc["listener_waiting"] = or_null(facts.listener_waiting);
  doc["pending"] = or_null(facts.pending);
  doc["pending_uncounted"] = facts.pending_uncounted;
  doc["durable_unconfirmed"] = facts.durable_unconfirmed;
  doc["warnings"] = facts.warnings;
  // Only a perch of another node has these keys; a local delivery's document lacks them.
  if (facts.queued) {
    doc["queued_for"] = facts.queued->node;
    doc["node_offline"] = facts.queued->node_offline;
  }
  // Keys of `extra` come last. One already set, such as "kind", is overwritten in place and keeps
  // its earlier position.
  for (const auto& [key, value] : extra.items()) {
    doc[key] = value;
  }
  return doc;
}

Json list_object(const ListFacts& facts) {
  Json object;
  object["id"] = facts.id;
  object["state"] = facts.state;
  object["active"] = facts.active;
  object["pending"] = or_null(facts.pending);
  object["holder_pid"] = or_null(facts.holder_pid);
  object["listener_running"] = or_null(facts.listener_running);
  object["wake"] = or_null(facts.wake);
  object["session"] = or_null(facts.session);
  object["parent"] = or_null(facts.parent);
  object["started"] = or_null(facts.started);
  object["problem"] = or_null(facts.problem);
  // node and node_offline appear only for a perch another node reported.
  if (facts.remote) {
    object["node"] = facts.remote->node;
    object["node_offline"] = facts.remote->node_offline;
  }
  return object;
}

} // namespace vell
