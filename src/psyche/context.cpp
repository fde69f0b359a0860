/*
 * Keeps an agent's live context file and its per-project context files in the store.
 * refresh_project resolves the agent's project from its record and caches claimed project names by
 * directory. baseline_blocks reads both files into quoted input blocks. Around an invocation,
 * snapshot() records the live file first. Afterwards either restore() puts that file back as it
 * was, or route() splits an envelope the agent wrote into its live slice and its project slice.
 */
#include "psyche/context.hpp"

#include "core/error.hpp"
#include "core/lifecycle.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/random.hpp"
#include "psyche/envelope.hpp"

namespace vell::psyche {
namespace {

// Shown in place of a block when nothing is saved.
constexpr const char* k_no_live = "(none \u2014 no live context saved yet)";
constexpr const char* k_first_in_project = "(none \u2014 first commune in project)";

// Two absent projects are the same; one absent and one present differ; otherwise name and
// directory must both match.
bool same_project(const std::optional<Project>& a, const std::optional<Project>& b) {
  return a.has_value() == b.has_value() && (!a || (a->name == b->name && a->dir == b->dir));
}

// A file's text; nullopt when it does not exist. Error(system) otherwise.
std::optional<std::string> read_if_there(const std::string& path, const std::string& what) {
  auto text = os::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
    // Any other read failure throws, and baseline_blocks lets it out to its caller.
    throw_system("read " + what, path, text.error());
  }
  return std::move(*text);
}

} // namespace

// Both paths are derived once from the agent's directory in the store.
ContextKeeper::ContextKeeper(const Store& store, std::string self, Log log)
    : m_store(store), m_self(std::move(self)), m_live_file(store.agent_dir(m_self) + "/live_context.md"),
      m_unrouted(store.agent_dir(m_self) + "/unrouted"), m_log(std::move(log)) {}

// True on the first call and whenever the project differs from the last one, telling the caller to
// rebuild.
bool ContextKeeper::refresh_project() {
  std::optional<Project> now;
  try {
    auto perch = m_store.find(m_self);
    if (perch) {
      auto record = read_record(*perch);
      if (record.status == RecordStatus::unreadable) {
        // An unreadable record is thrown so that it lands in the catch below and the last project
        // is kept. An agent that is not found gets no project.
        throw Error(k_exit_system, record.problem);
      }
      if (const auto* rec = record.get()) {
        if (auto dir = project_directory(rec->cwd)) {
          // Caches names per directory, so claim_project_name runs once per directory for this
          // keeper's life.
          auto known = m_names.find(*dir);
          if (known == m_names.end()) {
            known = m_names.emplace(*dir, claim_project_name(m_store, *dir)).first;
          }
          now = Project{known->second, *dir};
        }
      }
    }
  } catch (const Error& e) {
    m_log("cannot resolve the project of " + m_self + " (" + e.what() + "); keeping the last one");
    bool first = !m_resolved;
    m_resolved = true;
    // After a failure, the result is true only the first time, so that the caller still builds
    // once.
    return first;
  }
  // The first successful call always counts as a change, but only later changes are logged as
  // moves.
  bool changed = !m_resolved || !same_project(now, m_project);
  if (changed && m_resolved) {
    m_log(m_self + " moved to " + (now ? "project " + now->name + " (" + now->dir + ")" : "no project"));
  }
  m_project = std::move(now);
  m_resolved = true;
  return changed;
}

AgentInput ContextKeeper::baseline_blocks() const {
  AgentInput blocks;
  std::string live = k_no_live;
  if (auto text = read_if_there(m_live_file, "the saved live context")) {
    auto envelope = split_envelope(*text);
    // From a valid envelope only its live slice is quoted, and an envelope without one falls back
    // to the placeholder. Plain or malformed text is sliced whole.
    std::string slice = envelope.status == EnvelopeStatus::ok
                            ? (envelope.envelope.live ? slice_text(*envelope.envelope.live) : std::string())
                            : slice_text(*text);
    if (!slice.empty()) {
      blocks.quoted.push_back(slice);
      live = quote_text(slice);
    }
  }
  blocks.text = "CURRENT_LIVE_CONTEXT:\n" + live + "\n\n";
  if (m_project) {
    std::string body = k_first_in_project;
    if (auto text = read_if_there(project_file(m_store, m_project->name, m_self), "the saved project context")) {
      if (auto slice = slice_text(*text); !slice.empty()) {
        blocks.quoted.push_back(slice);
        body = quote_text(slice);
      }
    }
    blocks.text += "CURRENT_PROJECT_CONTEXT (name=" + m_project->name + "):\n" + body + "\n\n";
  }
  return blocks;
}

ContextKeeper::Snapshot ContextKeeper::snapshot() const {
  Snapshot snap;
  auto info = os::file_info(m_live_file);
  auto text = os::read_file(m_live_file);
  // The stat error takes precedence; the read's error is used only when the stat succeeded.
  std::error_code failed = !info ? info.error() : text.error();
  if (!failed) {
    snap.known = true;
    snap.text = std::move(*text);
    // Inode and mtime let route tell a rewrite with the same text from no write at all.
    snap.inode = info->inode;
    snap.mtime_s = info->mtime_s;
    snap.mtime_ns = info->mtime_ns;
  } else if (failed == std::errc::no_such_file_or_directory) {
    // A missing file is a known state with no text, so put_back removes whatever the agent
    // created.
    snap.known = true;
  } else {
    // An unknown snapshot makes put_back leave the file alone.
    m_log("cannot read " + m_live_file + " before the invocation (" + failed.message() +
          "); what the agent writes is left as written");
  }
  return snap;
}

bool ContextKeeper::write(const std::string& path, const std::string& text, const std::string& what) {
  auto slash = path.rfind('/');
  // The directory is everything before the last slash; the paths used here all contain one.
  if (auto ec = os::make_dirs(path.substr(0, slash), 0700)) {
    m_log("cannot create " + path.substr(0, slash) + " for " + what + ": " + ec.message());
    return false;
  }
  if (auto ec = os::write_file_atomic(path, text, m_store.durable())) {
    m_log("cannot write " + what + " to " + path + ": " + ec.message());
    return false;
  }
  return true;
}

void ContextKeeper::put_back(const Snapshot& before, const std::string& why) {
  // Nothing known to return to, so the agent's file stays as written.
  if (!before.known) {
    return;
  }
  if (before.text) {
    if (write(m_live_file, *before.text, "the live context as it was")) {
      m_log(why + ": live_context.md put back as it was");
    }
  } else if (auto ec = os::remove_file(m_live_file)) {
    m_log("cannot remove " + m_live_file + ": " + ec.message());
  } else {
    m_log(why + ": live_context.md removed, as there was none before");
  }
}

void ContextKeeper::restore(const Snapshot& before) {
  auto after = os::read_file(m_live_file);
  bool gone = !after && after.error() == std::errc::no_such_file_or_directory;
  // A missing file is a state to compare; any other read error leaves the file untouched.
  if (!after && !gone) {
    m_log("cannot read " + m_live_file + " after the invocation: " + after.error().message());
    return;
  }
  // Unchanged, either absent both times or the same text, so nothing is written and the mtime
  // stays.
  if ((gone && !before.text) || (after && before.text && *after == *before.text)) {
    return;
  }
  put_back(before, "the summarizer wrote the context file");
}

// True when the invocation counts as a save of the context.
bool ContextKeeper::route(const Snapshot& before) {
  auto after = os::read_file(m_live_file);
  if (!after) {
    if (after.error() != std::errc::no_such_file_or_directory) {
      m_log("cannot read " + m_live_file + " after the invocation (" + after.error().message() + "); nothing routed");
    }
    return false;
  }
  if (before.known && before.text && *before.text == *after) {
    // Written again as it was is a save too; nothing to route.
    auto info = os::file_info(m_live_file);
    // The same text counts as a save only if the file was rewritten. An atomic write yields a new
    // inode or a new mtime, either of which differs from the snapshot.
    return info.ok() &&
           (info->inode != before.inode || info->mtime_s != before.mtime_s || info->mtime_ns != before.mtime_ns);
  }
  auto envelope = split_envelope(*after);
  if (envelope.status == EnvelopeStatus::none) {
    return true; // plain text: nothing to route, kept as written
  }
  if (envelope.status == EnvelopeStatus::malformed) {
    m_log("live_context.md holds a malformed envelope (" + envelope.problem + "); nothing routed, left as written");
    return true;
  }
  const Envelope& e = envelope.envelope;
  bool routed = true;
  if (e.project) {
    std::string text = slice_text(*e.project);
    if (text.empty()) {
      // The empty pair: in a project, nothing to say; the file stays.
    } else if (m_project) {
      std::string path = project_file(m_store, m_project->name, m_self);
      routed = write(path, text + "\n", "the project context");
      if (routed) {
        m_log("project slice routed to " + path);
      }
    } else {
      // Named by unix time and a random token, so that slices saved in the same second do not
      // collide.
      std::string path = m_unrouted + "/" + std::to_string(os::unix_now()) + "-" + os::random_token() + ".md";
      routed = write(path, text + "\n", "an unrouted project slice");
      if (routed) {
        m_log("no project resolves for " + m_self + ": the project slice is kept in " + path);
      }
    }
  }
  if (e.live) {
    // The live file is rewritten with only its live slice, so that the project slice is not kept
    // twice. The rewrite is skipped when the text is already exactly that.
    std::string live_only = "<live-context>" + *e.live + "</live-context>\n";
    if (live_only != *after && !write(m_live_file, live_only, "the live slice")) {
      return false;
    }
    // A save counts once all of it stands where it belongs.
    return routed;
  }
  // With no live slice, the previous live file comes back and the invocation is not a save.
  put_back(before, "an envelope without a live slice");
  return false;
}

std::vector<std::string> ContextKeeper::history_pathspecs() const {
  // The agent's own directory, and its file in every project; :(glob) makes * match within one
  // path component only.
  return {"agents/" + m_self, ":(glob)projects/*/" + m_self + ".md"};
}

} // namespace vell::psyche
