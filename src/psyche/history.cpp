/*
 * Keeps a bare git repository for each Psyche and commits the paths it is handed, running git as a
 * child process. The constructor finds git and builds a fixed environment for it. commit makes the
 * repository on first use through ensure_repository. It then asks git status which of the given
 * paths changed, stages only those and commits. Each git failure is logged through the given Log
 * and reported as false or nullopt rather than thrown.
 */
#include "psyche/history.hpp"

#include "os/child.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"

namespace vell::psyche {
namespace {

// Each git run, init included, gets a 60-second deadline on the monotonic clock.
constexpr int k_git_limit_ms = 60'000;

} // namespace

History::History(const Store& store, std::string self, Log log)
    : m_root(store.root()), m_self(std::move(self)), m_repo(store.root() + "/history/" + m_self + ".git"),
      m_git(os::find_in_path("git")), m_log(std::move(log)) {
  // The repository is the wrapper's own: nothing of the user's git setup
  // (identity, hooks, signing, an inherited GIT_DIR) may reach it.
  for (auto& entry : os::environment()) {
    // rfind from position 0 tests the prefix only: every variable starting with GIT_ is dropped,
    // and the fixed settings below are added in their place.
    if (entry.rfind("GIT_", 0) != 0) {
      m_env.push_back(std::move(entry));
    }
  }
  for (const char* setting : {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0",
                              "GIT_AUTHOR_NAME=vell psyche-run", "GIT_AUTHOR_EMAIL=psyche-run@vell.invalid",
                              "GIT_COMMITTER_NAME=vell psyche-run", "GIT_COMMITTER_EMAIL=psyche-run@vell.invalid"}) {
    m_env.emplace_back(setting);
  }
}

std::optional<std::string> History::git(std::vector<std::string> args, const std::vector<std::string>& pathspecs) {
  os::ChildCommand command;
  // --git-dir and --work-tree go on every run, so the bare repository tracks files under the state
  // root.
  command.argv = {*m_git, "--git-dir=" + m_repo, "--work-tree=" + m_root};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  if (!pathspecs.empty()) {
    // The "--" keeps a path that looks like an option from being read as one.
    command.argv.emplace_back("--");
    command.argv.insert(command.argv.end(), pathspecs.begin(), pathspecs.end());
  }
  command.env = m_env;
  command.cwd = m_root;
  os::ChildLimits limits;
  limits.deadline_ms = os::monotonic_ms() + k_git_limit_ms;
  std::string errors;
  // Each line handed to this callback joins the logged message, separated by "; ".
  auto result = os::run_child(command, "", limits, nullptr, [&](std::string_view line) {
    errors += (errors.empty() ? "" : "; ") + std::string(line);
  });
  // The log names git and its subcommand only, such as "git status".
  std::string what = "git " + (args.empty() ? std::string() : args.front());
  if (!result) {
    m_log("cannot run " + what + ": " + result.error().message() + "; the context is saved without history");
    return std::nullopt;
  }
  // A timeout, any other non-exit end or a non-zero code counts as failure.
  if (result->end != os::ChildEnd::exited || result->code != 0) {
    m_log(what + " failed (" +
          (result->end == os::ChildEnd::timed_out ? "timed out" : "exit " + std::to_string(result->code)) +
          (errors.empty() ? "" : ": " + errors) + "); the context is saved without history");
    return std::nullopt;
  }
  return std::move(result->out);
}

bool History::ensure_repository() {
  if (m_ready) {
    return true;
  }
  // An existing HEAD is taken as a made repository; a check that fails falls through to init.
  auto head = os::exists(m_repo + "/HEAD");
  if (head.ok() && *head) {
    m_ready = true;
    return true;
  }
  if (auto ec = os::make_dirs(m_root + "/history", 0700)) {
    m_log("cannot create " + m_root + "/history: " + ec.message() + "; the context is saved without history");
    return false;
  }
  os::ChildCommand command;
  // init runs outside git(), because git() adds --git-dir and --work-tree; its failure is logged
  // without git's own messages.
  command.argv = {*m_git, "init", "--quiet", "--bare", m_repo};
  command.env = m_env;
  command.cwd = m_root;
  os::ChildLimits limits;
  limits.deadline_ms = os::monotonic_ms() + k_git_limit_ms;
  auto result = os::run_child(command, "", limits, nullptr, nullptr);
  if (!result || result->end != os::ChildEnd::exited || result->code != 0) {
    m_log("cannot make the history repository " + m_repo + "; the context is saved without history");
    return false;
  }
  m_ready = true;
  return true;
}

bool History::commit(const std::string& message, const std::vector<std::string>& pathspecs) {
  // Without git, or without a repository, nothing is committed and the result is false.
  if (!m_git || !ensure_repository()) {
    return false;
  }
  auto status = git({"status", "--porcelain", "-z", "--untracked-files=all"}, pathspecs);
  if (!status) {
    return false;
  }
  // The changed paths exactly, NUL-separated: "XY PATH", and for a rename
  // or copy the old path after it. A pathspec that matches nothing (no
  // project file yet) would make `git add` fail, so only these are added.
  std::vector<std::string> changed;
  // Entries are NUL-separated: from "M  agents/SELF/live_context.md" the path is taken from offset
  // 3. After an R or C in the first column, the next field is the old path and is skipped. Entries
  // of three bytes or fewer are ignored.
  for (std::size_t at = 0; at < status->size();) {
    auto end = status->find('\0', at);
    if (end == std::string::npos) {
      end = status->size();
    }
    std::string entry = status->substr(at, end - at);
    at = end + 1;
    if (entry.size() > 3) {
      changed.push_back(entry.substr(3));
      if (entry[0] == 'R' || entry[0] == 'C') {
        at = status->find('\0', at);
        at = at == std::string::npos ? status->size() : at + 1;
      }
    }
  }
  // Nothing changed among the pathspecs: no commit is made.
  if (changed.empty()) {
    return false;
  }
  // --all also stages deletions among the listed paths.
  if (!git({"add", "--all"}, changed)) {
    return false;
  }
  // The index holds nothing but the paths this history keeps.
  return git({"commit", "--quiet", "--no-verify", "--no-gpg-sign", "-m", message}).has_value();
}

} // namespace vell::psyche
