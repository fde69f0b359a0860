/*
 * Tracks the inputs moved from the inbox into the unsaved directory in a map from file name to the
 * invocation of this run that handled it. Entries left by an earlier run start as nullopt: load
 * finds them, to_replay lists them, and absorbed gives them an invocation once handed again. keep
 * adds new ones by renaming them out of the inbox, saved_during deletes those a save covers, and
 * forget drops a dead-lettered one from tracking.
 */
#include "psyche/unsaved.hpp"

#include "core/error.hpp"
#include "os/fs.hpp"

#include <algorithm>

namespace vell::psyche {

UnsavedInputs::UnsavedInputs(const Perch& psyche, bool durable, Log log)
    : m_dir(psyche.dir + "/unsaved"), m_inbox(psyche.inbox()), m_durable(durable), m_log(std::move(log)) {}

void UnsavedInputs::load() {
  auto names = os::list_dir(m_dir);
  if (!names) {
    // No directory yet means no earlier run left anything; keep creates it when first needed.
    if (names.error() == std::errc::no_such_file_or_directory) {
      return;
    }
    throw_system("list the inputs kept since the last save in", m_dir, names.error());
  }
  for (const auto& name : *names) {
    // Files whose names are not message names are never tracked, replayed or removed.
    if (!parse_message_name(name)) {
      continue; // not a message: left alone
    }
    m_kept.emplace(name, std::nullopt);
  }
  if (!m_kept.empty()) {
    m_log(std::to_string(m_kept.size()) +
          " input(s) handled by an earlier run after its last save are handed to the agent again first");
  }
}

std::vector<Message> UnsavedInputs::to_replay() const {
  std::vector<Message> out;
  for (const auto& [file, invocation] : m_kept) {
    if (!invocation) {
      if (auto message = parse_message_name(file)) {
        out.push_back(*message);
      }
    }
  }
  // Sorted by file name, so the replay follows the order of the names.
  std::sort(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.file < b.file; });
  return out;
}

bool UnsavedInputs::keep(const Message& message, std::uint64_t invocation) {
  // Every failure below returns false with the file still in the inbox and nothing recorded.
  if (auto ec = os::make_dir(m_dir, 0700)) {
    m_log("cannot create " + m_dir + " (" + ec.message() + "); the input is not kept until the next save");
    return false;
  }
  auto inbox = os::DirHandle::open(m_inbox);
  auto kept = os::DirHandle::open(m_dir);
  if (!inbox || !kept) {
    m_log("cannot open " + (!inbox ? m_inbox : m_dir) + " (" + (!inbox ? inbox.error() : kept.error()).message() +
          "); the input is not kept until the next save");
    return false;
  }
  // One rename: the input is in the inbox or kept, never both or neither.
  if (auto ec = inbox->move_to(message.file, *kept, message.file)) {
    m_log("cannot keep " + m_inbox + "/" + message.file + " in " + m_dir + " (" + ec.message() +
          "); it is not kept until the next save");
    return false;
  }
  // The rename is made durable by syncing both directories; a failed sync is only logged and the
  // input still counts as kept.
  if (m_durable) {
    for (const auto* dir : {&*kept, &*inbox}) {
      if (auto ec = dir->sync()) {
        m_log("cannot sync a directory after keeping " + message.file + ": " + ec.message());
      }
    }
  }
  m_kept[message.file] = invocation;
  return true;
}

void UnsavedInputs::absorbed(const std::string& file, std::uint64_t invocation) {
  // Giving the entry an invocation takes it out of to_replay and makes it eligible for
  // saved_during.
  m_kept[file] = invocation;
}

std::size_t UnsavedInputs::saved_during(std::uint64_t invocation) {
  std::size_t removed = 0;
  for (auto it = m_kept.begin(); it != m_kept.end();) {
    // Entries not yet handed again, or handled in this invocation or later, stay: a save seen
    // during invocation 5 removes those of 1 to 4 and keeps 5.
    if (!it->second || *it->second >= invocation) {
      ++it;
      continue;
    }
    std::string path = m_dir + "/" + it->first;
    if (auto ec = os::remove_file(path)) {
      m_log("cannot remove " + path + ", which a save covers: " + ec.message() + "; a later run takes it in again");
      ++it;
      continue;
    }
    ++removed;
    // erase returns the next iterator, so the loop goes on without touching a removed entry.
    it = m_kept.erase(it);
  }
  return removed;
}

void UnsavedInputs::forget(const std::string& file) {
  // Only the tracking is dropped; the file itself is not touched here.
  m_kept.erase(file);
}

std::size_t UnsavedInputs::absorbed_count() const {
  return static_cast<std::size_t>(
      std::count_if(m_kept.begin(), m_kept.end(), [](const auto& entry) { return entry.second.has_value(); }));
}

} // namespace vell::psyche
