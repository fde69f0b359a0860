#include "core/diagnosis.hpp"

#include "core/error.hpp"
#include "core/inbox.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"

#include <algorithm>

namespace vell {

namespace {

// Names in a directory; none when it does not exist. Error(system) otherwise.
std::vector<std::string> names_in(const HolderCache& look, const std::string& dir) {
  auto entries = look.list_entries(dir);
  if (!entries) {
    if (entries.error() == std::errc::no_such_file_or_directory) {
      return {};
    }
    throw_system("list", dir, entries.error());
  }
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& entry : *entries) {
    names.push_back(std::move(entry.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Why the file at `path` is a leftover, or nothing when it is not (or is gone).
std::optional<std::string> leftover(const std::string& path, bool body) {
  auto info = os::file_info(path);
  if (!info) {
    throw_system("inspect", path, info.error());
  }
  if (info->kind != os::FileKind::regular) {
    return std::nullopt;
  }
  // A body still linked elsewhere is a filed message whose temporary name
  // was not removed: a second name, known for one at once, whatever its age.
  if (body && info->links > 1) {
    return "a second name of a filed message";
  }
  if (os::unix_now() - info->mtime_s > k_stale_tmp_seconds) {
    return "older than " + std::to_string(k_stale_tmp_seconds / 60) + " minutes";
  }
  return std::nullopt;
}

// Temporary files a crashed or failed writer left: bodies in tmp/ and
// records being replaced.
void find_leftovers(const HolderCache& look, const Perch& perch, Findings& out) {
  for (const auto& name : names_in(look, perch.tmp())) {
    std::string path = perch.tmp() + "/" + name;
    if (auto why = leftover(path, true)) {
      out.temporaries.push_back({perch.id, path, *why});
    }
  }
  for (const auto& name : names_in(look, perch.dir)) {
    std::string path = perch.dir + "/" + name;
    if (name.find(".tmp.") != std::string::npos) {
      if (auto why = leftover(path, false)) {
        out.temporaries.push_back({perch.id, path, *why});
      }
    }
  }
}

// Pending messages of a worker; none when its inbox is already gone (the
// remains of a sweep that stopped halfway).
std::size_t pending_count(const Perch& perch) {
  auto inbox = os::is_directory(perch.inbox());
  if (!inbox.ok()) {
    throw_system("inspect", perch.inbox(), inbox.error());
  }
  return *inbox ? pending_messages(perch).size() : 0;
}

} // namespace

std::optional<Liveness> classify_perch(const Store& store, const PerchEntry& entry, HolderCache& holders, Findings& out,
                                       Leftovers leftovers) {
  if (empty_remains(entry)) {
    out.remains.push_back({entry, "an empty worker directory, left by a sweep that stopped"});
    return std::nullopt;
  }
  if (leftovers == Leftovers::look) {
    find_leftovers(holders, entry.perch, out);
  }
  Liveness holder = holder_liveness(entry.perch, entry.record, &holders);
  if (holder.failed) {
    throw Error(k_exit_system, "cannot check perch '" + entry.perch.id + "': " + holder.why);
  }
  if (holder.listening) {
    auto fifo = os::exists(entry.perch.wake());
    if (!fifo.ok()) {
      throw_system("inspect", entry.perch.wake(), fifo.error());
    }
    if (*fifo) {
      out.on_fifo.push_back(entry);
    }
  }
  if (entry.is_worker()) {
    auto parent = worker_parent_perch(store, entry);
    if (holder.life == Life::dead) {
      std::string why = holder.why + (parent ? "" : "; its parent perch is gone");
      auto pending = pending_count(entry.perch);
      out.orphans.push_back({entry, why + "; " + std::to_string(pending) + " pending", pending,
                             parent ? std::optional(parent->id) : std::nullopt});
    } else if (holder.life == Life::alive && !parent) {
      out.stranded.push_back({entry, "its parent perch is gone, but " + holder.why});
    } else if (holder.life == Life::unknown) {
      out.broken.push_back({entry, holder.why});
    }
    return holder;
  }
  if (holder.life == Life::unknown) {
    out.broken.push_back({entry, holder.why});
    return holder;
  }
  if (holder.life == Life::dead) {
    auto ready = os::exists(entry.perch.ready());
    if (!ready.ok()) {
      throw_system("inspect", entry.perch.ready(), ready.error());
    }
    if (*ready) {
      out.stale.push_back({entry, "ready marker, but " + holder.why});
    }
  }
  return holder;
}

Findings classify(const Store& store, const std::vector<PerchEntry>& entries, Leftovers leftovers) {
  Findings findings;
  HolderCache holders(store);
  for (const auto& entry : entries) {
    try {
      classify_perch(store, entry, holders, findings, leftovers);
    } catch (const Error& e) {
      findings.failures.push_back({"check", entry.perch.id, e.what()});
    }
  }
  return findings;
}

} // namespace vell
