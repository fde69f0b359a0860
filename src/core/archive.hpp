// The archive of handed-out bodies, kept only when asked for: bodies may
// hold secrets, so by default nothing of a message is kept once it was
// handed out. With VELL_ARCHIVE_DAYS=N, or `vell archive on --days N` (kept
// in ROOT/archive/settings), each body handed out is kept for N days under
//
//   ROOT/archive/YYYY-MM-DD/PERCH+SEQ.KIND.SENDER+ID
//
// (the day it was handed out, the perch it was handed out of, its inbox
// name), as a second name of the very file (a hard link: nothing is copied),
// 0600. Days older than N go as new bodies come. An archive that cannot be
// written loses and delays nothing: the hand-out goes on, and the failure is
// kept for a warning.
#pragma once

#include "core/inbox.hpp"
#include "core/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vell {

std::string archive_dir(const Store& store);

// How many days bodies are kept: VELL_ARCHIVE_DAYS when set (0 turns the
// archive off), else what `vell archive` stored, else 0 (off). A stored
// setting that cannot be read counts as off, and is said by archive_status.
std::uint32_t archive_days(const Store& store);

// Stores the setting (0: off). Error(system) when it cannot be written.
void set_archive_days(const Store& store, std::uint32_t days);

// What archive_days says, and where it comes from, for `vell archive`.
struct ArchiveSetting {
  std::uint32_t days = 0;
  std::string source; // "VELL_ARCHIVE_DAYS", "ROOT/archive/settings", or "default"
  std::optional<std::string> problem;
};
ArchiveSetting archive_setting(const Store& store);

class Archive {
public:
  // Archives nothing when `days` is 0.
  Archive(const Store& store, std::uint32_t days);

  bool on() const { return m_days > 0; }

  // Keeps the body of `message`, about to be handed out of `perch`. Never
  // throws; false (and a warning kept) when it could not.
  bool keep(const Perch& perch, const Message& message);

  // Why the archive could not be written, once.
  std::optional<std::string> take_warning();

private:
  void prune(const std::string& today);

  const Store& m_store;
  std::uint32_t m_days;
  std::string m_pruned_for; // the day pruning last ran for
  std::optional<std::string> m_failure;
  bool m_said = false;
};

// One archived body, as `vell history` shows it.
struct ArchivedBody {
  std::string path;
  std::string day; // YYYY-MM-DD it was handed out
  std::string perch;
  Message message; // its name in the inbox it was handed out of
  std::int64_t handed_out_s = 0;
  std::uint64_t bytes = 0;
};

// The archived bodies, oldest first. Error(system) when the archive cannot
// be listed; missing: none.
std::vector<ArchivedBody> archived_bodies(const Store& store);

} // namespace vell
