// The JSON documents that commands write with --json, one builder for each
// kind, so that a key added to a kind shows in every document of it. A
// builder takes plain facts; the command gathers them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// What a sending command (deliver, send, reply, live ...) filed.
struct SendFacts {
  std::string kind; // message, reply, commune, signoff, schedule_pulse, echo_commune
  std::string target;
  std::string sender;
  std::uint64_t filed = 0; // its number in the target's inbox, or in the outbox
  std::string message_id;  // the message's id, which every later event of it carries
  bool deferred = false;
  std::optional<bool> listener_waiting; // nullopt: could not be told, or another node's perch
  std::optional<std::size_t> pending;   // nullopt: could not be counted, or another node's perch
  bool pending_uncounted = false;       // the backlog was too large to count
  bool durable_unconfirmed = false;     // filed, but the sync VELL_DURABLE=1 asks for failed
  std::vector<std::string> warnings;

  // For a perch of another node.
  struct Queued {
    std::string node;
    bool node_offline = false;
  };
  std::optional<Queued> queued;
};

// {"kind", "target", "sender", "filed", "message_id", "deferred",
// "listener_waiting", "pending", "pending_uncounted", "durable_unconfirmed",
// "warnings"} and, for another node's perch, "queued_for" and
// "node_offline"; then the keys of `extra` (pulse_at, note).
nlohmann::ordered_json send_document(const SendFacts& facts,
                                     const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

// One perch as `list --json` shows it.
struct ListFacts {
  std::string id;
  std::string state; // active, offline, broken
  bool active = false;
  std::optional<std::size_t> pending;
  std::optional<std::uint64_t> holder_pid;
  std::optional<bool> listener_running; // nullopt for another node's perch
  std::optional<std::string> wake;      // inotify or fifo, with a listener
  std::optional<std::string> session;
  std::optional<std::string> parent;
  std::optional<std::string> started;
  std::optional<std::string> problem; // why a broken perch's record is unusable

  // For a perch another node reported.
  struct Remote {
    std::string node;
    bool node_offline = false;
  };
  std::optional<Remote> remote;
};

// {"id", "state", "active", "pending", "holder_pid", "listener_running",
// "wake", "session", "parent", "started", "problem"} and, for another
// node's perch, "node" and "node_offline"; null where there is nothing to say.
nlohmann::ordered_json list_object(const ListFacts& facts);

} // namespace vell
