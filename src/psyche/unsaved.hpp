// The inputs the agent handled since its context was last saved.
//
// A message the agent handled leaves the inbox for SELF-psyche/unsaved/,
// under the same name, and stays there until a save of the agent's context
// that followed it is on disk. A run that ends (or dies) before such a save
// leaves them there, and the next run hands them to its agent again, first
// and in arrival order, without delivering its markers for them: what was
// absorbed since the last save is absorbed again, never lost.
//
// A save seen after invocation N covers the inputs handled before N, not N
// itself: the agent may write its file before it takes in its input.
#pragma once

#include "core/inbox.hpp"
#include "core/store.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vell::psyche {

class UnsavedInputs {
public:
  using Log = std::function<void(const std::string&)>;

  UnsavedInputs(const Perch& psyche, bool durable, Log log);

  const std::string& dir() const { return m_dir; }

  // Takes what an earlier run left: those are handed again. Error(system)
  // when the directory cannot be listed.
  void load();

  // Those to hand again, in arrival order: left by an earlier run and not
  // yet given to this run's agent.
  std::vector<Message> to_replay() const;

  // Keeps a message the agent handled in `invocation`, moving it out of the
  // inbox. False (logged) when it could not be kept here: the caller then
  // removes it from the inbox as before.
  bool keep(const Message& message, std::uint64_t invocation);

  // A message handed again was handled again in `invocation`.
  void absorbed(const std::string& file, std::uint64_t invocation);

  // The agent's context was saved during `invocation`: removes the inputs
  // handled before it. The number removed; a removal that fails is logged
  // and the input stays, to be handed again (a repeat, never a loss).
  std::size_t saved_during(std::uint64_t invocation);

  // A kept input went elsewhere (a dead letter): no longer tracked.
  void forget(const std::string& file);

  // How many are kept; how many of them this run's agent took in.
  std::size_t count() const { return m_kept.size(); }
  std::size_t absorbed_count() const;

private:
  std::string m_dir;
  std::string m_inbox;
  bool m_durable;
  Log m_log;
  std::map<std::string, std::optional<std::uint64_t>> m_kept; // file -> invocation that handled it in this run
};

} // namespace vell::psyche
