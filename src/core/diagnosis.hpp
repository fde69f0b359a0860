// What crashed processes and ended sessions left behind, found by reading
// the store and changing nothing: stale listeners, orphan and stranded
// workers, broken records, the remains of a stopped sweep, temporary files
// left over. `doctor` reports and repairs what this finds; `top` shows it.
//
// Only what is known positively is a finding: a perch that could not be
// looked at is a failure naming it, never healthy and never a problem.
#pragma once

#include "core/lifecycle.hpp"
#include "core/store.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// A temporary file older than this is left over (a writer would be done).
inline constexpr std::int64_t k_stale_tmp_seconds = 600;

struct Finding {
  PerchEntry entry;
  std::string why;
  std::optional<std::size_t> pending = std::nullopt; // an orphan's messages, to be moved
  std::optional<std::string> parent = std::nullopt;  // an orphan's parent perch, when it exists
};

struct Leftover {
  std::string id; // the perch it is in
  std::string path;
  std::string why;
};

struct Failure {
  const char* stage; // "check" or "fix"
  std::optional<std::string> id;
  std::string error;
};

struct Findings {
  std::vector<Finding> stale;    // a ready marker, but the holder is dead
  std::vector<Finding> orphans;  // a worker whose holder is dead, in walk order
  std::vector<Finding> stranded; // a live worker whose parent perch is gone
  std::vector<Finding> broken;   // a record that is missing or malformed, and no listener
  std::vector<Finding> remains;  // an empty worker directory a stopped sweep left
  std::vector<Leftover> temporaries;
  std::vector<Failure> failures;   // what could not be looked at
  std::vector<PerchEntry> on_fifo; // listeners woken through their FIFO: worth knowing, no problem

  std::size_t problems() const {
    return stale.size() + orphans.size() + stranded.size() + broken.size() + remains.size() + temporaries.size();
  }
};

// Whether classifying looks for temporary files left over (two more
// listings per perch), or leaves them to `doctor`.
enum class Leftovers { look, skip };

// Classifies one perch, adding what it finds to `out`, and returns what
// holder_liveness said of its holder (nullopt for the empty remains of a
// sweep, which have none). Error(system) when something could not be looked
// at; what was found before that stays in `out`. Reads only.
std::optional<Liveness> classify_perch(const Store& store, const PerchEntry& entry, HolderCache& holders, Findings& out,
                                       Leftovers leftovers = Leftovers::look);

// Classifies every perch of a walk; a perch that could not be checked is a
// failure of stage "check" naming it. Reads only.
Findings classify(const Store& store, const std::vector<PerchEntry>& entries, Leftovers leftovers = Leftovers::look);

} // namespace vell
