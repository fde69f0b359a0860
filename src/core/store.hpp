// The perch store: the state root and the perches below it.
//
//   ROOT/vellery/ID/                    a perch
//       inbox/                          pending messages, one file each
//       tmp/                            bodies being written, moved into inbox/ when whole
//       ready                           the ready marker (empty)
//       info.json                       the perch record
//       .listener.lock                  held by the perch's one listener
//       .seq                            the arrival counter, locked while a message is filed
//       .senders                        senders of recently handed-out messages
//       .wake                           the wake-up FIFO of a listener that has no inotify
//       .working-counter(.lock)         the worker counter of a parent
//       nested/WORKER/                  a worker perch, laid out like any perch
//   ROOT/sessions/SESSION.json          {"vell_id":"ID"}: the perch of an agent session
//   ROOT/agents/ID/live_context.md      the Psyche's saved context for ID
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

struct Perch {
  std::string id;
  std::string dir;
  std::optional<std::string> parent; // set for a worker nested under its parent

  std::string inbox() const { return dir + "/inbox"; }
  std::string tmp() const { return dir + "/tmp"; }
  std::string ready() const { return dir + "/ready"; }
  std::string record() const { return dir + "/info.json"; }
  std::string listener_lock() const { return dir + "/.listener.lock"; }
  std::string seq() const { return dir + "/.seq"; }
  std::string senders() const { return dir + "/.senders"; }
  std::string wake() const { return dir + "/.wake"; }
  std::string nested() const { return dir + "/nested"; }
  std::string working_counter() const { return dir + "/.working-counter"; }
  std::string working_counter_lock() const { return dir + "/.working-counter.lock"; }
};

class Store {
public:
  // The state root from the environment: QRD_HOME, else $HOME/.qrd, else
  // $USERPROFILE/.qrd. Throws Error(system) when none is set.
  static Store from_environment();
  explicit Store(std::string root);

  const std::string& root() const { return m_root; }
  std::string vellery() const { return m_root + "/vellery"; }
  std::string sessions() const { return m_root + "/sessions"; }
  std::string orphaned() const { return m_root + "/orphaned"; }
  std::string session_map(std::string_view session_id) const;
  std::string sessions_lock() const { return sessions() + "/.lock"; }
  std::string agent_dir(std::string_view id) const;

  // Whether writes are made durable against a machine crash (VELL_DURABLE=1).
  bool durable() const { return m_durable; }

  // Whether the state root exists: false only when it is positively absent.
  // Read-only commands stop there when it is, and create nothing. Throws
  // Error(system) when it cannot be looked at.
  bool exists() const;

  // Refuses a state root that is a symbolic link, not a directory, owned by
  // another user, or writable by group or others (Error, exit 3).
  void check_root() const;

  // Creates the state root (0700) and `vellery` when missing, then checks it.
  void ensure_root() const;

  // Finds a perch by id: directly in vellery/, else, for a worker id, in its
  // parent's nested/ directory. The id must already be valid. nullopt only
  // when the perch positively does not exist; Error(system) when a lookup on
  // the way fails.
  std::optional<Perch> find(std::string_view id) const;

  // find() or Error(not found) "NO_PERCH:ID".
  Perch require(std::string_view id) const;

  // Every perch, each parent directly followed by its nested workers.
  // Error(system) when vellery/ or a nested/ directory cannot be listed, or
  // an entry cannot be looked at: a listing that failed is never empty.
  std::vector<Perch> all() const;

  // The perches nested under `perch`, at any depth, in the order of all().
  std::vector<Perch> nested_under(const Perch& perch) const;

private:
  std::string m_root;
  bool m_durable = false;
};

// A session map, sessions/SESSION.json:
//   {"vell_id":"ID","perches":["ID","ID-w1",...]}
// `vell_id` is the session's own perch, the one announced last; `perches`
// lists every perch announced for the session, its workers included, so
// that the session hooks find them without walking the store. A map without
// the list (written by an older vell, or by hand) or none at all sends the
// hooks through a walk instead, and session-resume then writes the list it
// found: that is how a map is healed.
struct SessionMap {
  std::string vell_id;
  std::vector<std::string> perches;
  bool listed = false; // the map carries the list
};

enum class SessionRole {
  own,    // the session's own perch: becomes its vell_id
  member, // a perch of the session, such as a worker: listed only
};

// Adds `id` to the session's map, atomically and under the lock of the
// session maps: as its own perch (the map is made when missing), or as a
// member (only to a map that exists). Error(system) on failure.
void add_to_session_map(const Store& store, std::string_view session_id, std::string_view id, SessionRole role);

// Gives a map without its list the list `ids` (the perches a walk found for
// the session; its vell_id is always listed), under the same lock. A map
// that is gone or already listed is left as it is.
void list_in_session_map(const Store& store, std::string_view session_id, const std::vector<std::string>& ids);

// The session's map: nullopt when it does not exist or is not well formed
// (a `vell_id` that is no valid id); Error(system) when it cannot be read.
std::optional<SessionMap> read_session_map_whole(const Store& store, std::string_view session_id);

// The perch named by a session map (its vell_id), as read_session_map_whole.
std::optional<std::string> read_session_map(const Store& store, std::string_view session_id);

} // namespace vell
