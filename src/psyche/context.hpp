// What the Psyche saves, and where it goes.
//
// The agent writes one file, ROOT/agents/SELF/live_context.md, as a
// two-slice envelope. After each invocation that changed it the runtime
// routes it: the project slice to ROOT/projects/NAME/SELF.md for the project
// SELF works in (core/project), and the file keeps the live slice only, so
// that it holds the cross-project context. Before an input the agent gets
// the saved slices back as baseline blocks:
//
//   CURRENT_LIVE_CONTEXT:
//   the live slice, or a line saying there is none
//
//   CURRENT_PROJECT_CONTEXT (name=NAME):
//   the project file, or (none — first commune in project)
//
// (the project block only when a project resolves).
#pragma once

#include "core/project.hpp"
#include "core/store.hpp"
#include "psyche/input.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vell::psyche {

class ContextKeeper {
public:
  using Log = std::function<void(const std::string&)>;

  ContextKeeper(const Store& store, std::string self, Log log);

  // Resolves SELF's project from its perch record now. True when it is not
  // the one of the last call (the first call always counts as a change).
  // When the record or the directory cannot be looked at, the last project
  // is kept and the failure logged.
  bool refresh_project();

  const std::optional<Project>& project() const { return m_project; }

  // The baseline blocks for the next input, the saved slices quoted
  // (quote_text). Error(system) when a saved slice cannot be read: the agent
  // is never told "none" of context that is there.
  AgentInput baseline_blocks() const;

  // live_context.md as it was before an invocation.
  struct Snapshot {
    bool known = false;              // false when it could not be read
    std::optional<std::string> text; // nullopt when there was no file
    std::uint64_t inode = 0;         // with the time, tells a rewrite of the same text
    std::int64_t mtime_s = 0;
    std::int64_t mtime_ns = 0;
  };
  Snapshot snapshot() const;

  // After an invocation of the Psyche's own conversation: routes a changed
  // envelope (see above). A malformed one is left exactly as written; one
  // without a live slice has live_context.md put back as it was, its
  // project slice still routed; a project slice with no project resolved is
  // kept in ROOT/agents/SELF/unrouted/. Every step is logged; none throws.
  // True when the agent saved: live_context.md was written (changed, or
  // written again as it was) and stands on disk (routed, or left as the
  // agent wrote it).
  bool route(const Snapshot& before);

  // After an invocation that must not save anything (the summarizer): puts
  // live_context.md back as it was, if it changed.
  void restore(const Snapshot& before);

  // The paths the history commits: ROOT/agents/SELF and SELF's project files.
  std::vector<std::string> history_pathspecs() const;

  const std::string& live_file() const { return m_live_file; }

private:
  bool write(const std::string& path, const std::string& text, const std::string& what);
  void put_back(const Snapshot& before, const std::string& why);

  const Store& m_store;
  std::string m_self;
  std::string m_live_file;
  std::string m_unrouted;
  Log m_log;
  std::optional<Project> m_project;
  bool m_resolved = false;
  std::map<std::string, std::string> m_names; // names never move: each is claimed once per run
};

} // namespace vell::psyche
