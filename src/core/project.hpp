// The project a Self works in, and the name its context is kept under.
//
// A project is found from the `cwd` of Self's perch record: that directory,
// resolved (links followed), then the top of the git work tree holding it
// (the nearest directory upwards with a `.git` entry), else the resolved
// directory itself. No cwd, a relative one, one holding a NUL, or one that
// no longer resolves: no project.
//
// Its name is the base name of that directory made safe as one path
// component: bytes other than letters, digits, '.', '_' and '-' become '_',
// a leading '.' or '-' becomes '_', at most 48 bytes, and "root" for "/".
// The first directory to take a name keeps it; a later directory with the
// same base name gets the name and "-" and 8 hex digits of a hash of its
// path (a longer part of the hash on the rare clash). The mapping is kept in
// ROOT/projects/.names.json, keyed by the directory's path in bytes (a path
// need not be UTF-8), so that a name never moves; only the Psyche runtime
// writes it.
//
//   ROOT/projects/NAME/SELF.md       the project slice of SELF's context
#pragma once

#include "core/record.hpp"
#include "core/store.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vell {

struct Project {
  std::string name; // the directory's name under ROOT/projects/
  std::string dir;  // the directory it stands for
};

// The project directory of a perch record's cwd: nullopt when none
// resolves. Error(system) when a look on the way fails for another reason
// than absence.
std::optional<std::string> project_directory(std::string_view cwd);

// The name of project directory `dir`, given out on first use under the
// lock of the mapping and kept. Error(system) when the mapping cannot be
// read or written.
std::string claim_project_name(const Store& store, const std::string& dir);

// The name already given to `dir`, if any; reads only. Error(system) when
// the mapping cannot be read.
std::optional<std::string> known_project_name(const Store& store, const std::string& dir);

// ROOT/projects/NAME/SELF.md.
std::string project_file(const Store& store, std::string_view name, std::string_view self);

// The safe name for a directory's base name (exposed for its tests).
std::string safe_project_name(std::string_view base);

} // namespace vell
