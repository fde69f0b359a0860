// The history of what a Psyche saves: a git repository of its own at
// ROOT/history/SELF.git (bare), whose work tree is the state root, committing
// only the paths it is given (ROOT/agents/SELF/ and SELF's project files).
// git is run as a program, under an identity of the
// wrapper's own and with no user or system configuration, so it works in a
// home that has never seen git.
#pragma once

#include "core/store.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::psyche {

class History {
public:
  using Log = std::function<void(const std::string&)>;

  // Finds git on PATH; makes the repository on first use.
  History(const Store& store, std::string self, Log log);

  // False when git is not installed: saving goes on without history.
  bool available() const { return m_git.has_value(); }

  // Commits whatever changed in `pathspecs` (git pathspecs relative to the
  // state root) since the last commit, with `message`; true when a commit
  // was made. A git that fails is logged, never fatal: the context is saved
  // either way.
  bool commit(const std::string& message, const std::vector<std::string>& pathspecs);

  const std::string& repository() const { return m_repo; }

private:
  // Runs git with `args`; its standard output, or nullopt (logged) when it failed.
  std::optional<std::string> git(std::vector<std::string> args, const std::vector<std::string>& pathspecs = {});
  bool ensure_repository();

  std::string m_root;
  std::string m_self;
  std::string m_repo;
  std::optional<std::string> m_git;
  std::vector<std::string> m_env;
  Log m_log;
  bool m_ready = false;
};

} // namespace vell::psyche
