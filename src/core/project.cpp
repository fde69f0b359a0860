/*
 * Gives each project directory a stable, path-safe name and resolves a working directory to its
 * project. read_names loads the JSON mapping, and name_in and name_taken search it.
 * claim_project_name creates the projects directory, takes the mapping's file lock, then reads,
 * picks a free name, appends it and rewrites the file atomically, all under that lock.
 * known_project_name reads the same mapping without the lock and never writes.
 */
#include "core/project.hpp"

#include "core/error.hpp"
#include "os/fs.hpp"
#include "os/lock.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>

namespace vell {
namespace {

using Json = nlohmann::json;

// safe_project_name cuts the base name to this many bytes before replacing bytes; a hash suffix
// added later can make the final name longer.
constexpr std::size_t k_max_name = 48;

std::string names_file(const Store& store) {
  return store.root() + "/projects/.names.json";
}

std::string names_lock(const Store& store) {
  return store.root() + "/projects/.names.lock";
}

bool safe_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// FNV-1a over the path's bytes, printed as 16 lowercase hex digits; claim_project_name takes a
// prefix of it as a name suffix.
std::string hash_hex(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL; // FNV-1a
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
  return buf;
}

// Two lowercase hex digits per byte, high nibble first: "/a" gives "2f61". This keeps the exact
// bytes of a path that is not UTF-8.
std::string hex_of(std::string_view bytes) {
  static const char k_hex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    out += k_hex[u >> 4];
    out += k_hex[u & 0xF];
  }
  return out;
}

// The mapping: {"projects":[{"dir":"...","path_hex":"...","name":"..."}]}.
// A directory is found by its path's bytes in hex, since a path need not be
// UTF-8 and a JSON string must be; "dir" is for people to read. Empty when
// the file does not exist.
Json read_names(const Store& store) {
  auto text = os::read_file(names_file(store));
  if (!text) {
    // Only absence counts as an empty mapping; any other read failure throws rather than letting
    // every project be named afresh.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return Json{{"projects", Json::array()}};
    }
    throw_system("read the project names in", names_file(store), text.error());
  }
  // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
  auto names = Json::parse(*text, nullptr, false);
  if (names.is_discarded() || !names.is_object() || !names.contains("projects") || !names["projects"].is_array()) {
    throw Error(k_exit_system, "the project names in '" + names_file(store) + "' are not a project list",
                {"move the file aside: every project then gets its name afresh"});
  }
  return names;
}

// The name given to `dir`, if any.
std::optional<std::string> name_in(const Json& names, const std::string& dir) {
  std::string key = hex_of(dir);
  // Entries that are not objects or have no string name are skipped; the first matching entry
  // wins.
  for (const auto& entry : names["projects"]) {
    if (entry.is_object() && entry.value("path_hex", "") == key && entry.contains("name") &&
        entry["name"].is_string()) {
      return entry["name"].get<std::string>();
    }
  }
  return std::nullopt;
}

bool name_taken(const Json& names, const std::string& name) {
  for (const auto& entry : names["projects"]) {
    if (entry.is_object() && entry.value("name", "") == name) {
      return true;
    }
  }
  return false;
}

} // namespace

std::string safe_project_name(std::string_view base) {
  std::string name;
  // ".git-x y" becomes ".git-x_y" here, then "_git-x_y" after the leading-byte rule below.
  for (char c : base.substr(0, k_max_name)) {
    name += safe_byte(c) ? c : '_';
  }
  if (name.empty()) {
    return "root";
  }
  if (name.front() == '.' || name.front() == '-') {
    name.front() = '_';
  }
  return name;
}

std::optional<std::string> project_directory(std::string_view cwd) {
  // These inputs give no project without touching the filesystem.
  if (cwd.empty() || cwd.front() != '/' || cwd.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  auto resolved = os::real_path(std::string(cwd));
  if (!resolved) {
    if (resolved.error() == std::errc::no_such_file_or_directory || resolved.error() == std::errc::not_a_directory) {
      return std::nullopt; // it no longer resolves
    }
    throw_system("resolve the working directory", std::string(cwd), resolved.error());
  }
  std::string dir = *resolved;
  // Walks upwards, e.g. "/a/b", "/a", "/"; when even "/" has no .git entry, the resolved directory
  // itself is the project.
  for (std::string at = dir;;) {
    auto git = os::exists(os::join(at, ".git"));
    if (!git.ok()) {
      throw_system("inspect", os::join(at, ".git"), git.error());
    }
    if (*git) {
      return at;
    }
    if (at == "/") {
      return dir;
    }
    auto slash = at.rfind('/');
    // A slash at index 0 means the parent is the root, so "/a" steps to "/".
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

std::optional<std::string> known_project_name(const Store& store, const std::string& dir) {
  return name_in(read_names(store), dir);
}

std::string claim_project_name(const Store& store, const std::string& dir) {
  std::string projects = store.root() + "/projects";
  if (auto ec = os::make_dir(projects, 0700)) {
    throw_system("create", projects, ec);
  }
  // The lock spans read, choice and write, so two concurrent claims cannot both pick the same free
  // name; it is released when this function returns.
  os::FileLock lock(names_lock(store));
  if (auto ec = lock.acquire()) {
    throw_system("lock", names_lock(store), ec);
  }
  Json names = read_names(store);
  if (auto known = name_in(names, dir)) {
    return *known;
  }
  auto slash = dir.rfind('/');
  std::string base = safe_project_name(slash == std::string::npos ? dir : dir.substr(slash + 1));
  std::string name = base;
  std::string hash = hash_hex(dir);
  // Suffixes grow from 8 to 16 hash digits; past 16 the whole hash plus the digit count is used,
  // e.g. the 16 digits followed by "17".
  for (std::size_t digits = 8; name_taken(names, name); ++digits) {
    name = base + "-" + (digits <= hash.size() ? hash.substr(0, digits) : hash + std::to_string(digits));
  }
  names["projects"].push_back({{"dir", dir}, {"path_hex", hex_of(dir)}, {"name", name}});
  // Replacing invalid UTF-8 keeps a non-UTF-8 "dir" from throwing; "path_hex" still holds the
  // exact bytes.
  if (auto ec = os::write_file_atomic(names_file(store),
                                      names.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", true)) {
    throw_system("write the project names to", names_file(store), ec);
  }
  return name;
}

std::string project_file(const Store& store, std::string_view name, std::string_view self) {
  return store.root() + "/projects/" + std::string(name) + "/" + std::string(self) + ".md";
}

} // namespace vell
