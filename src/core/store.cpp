/*
 * Resolves, checks and creates the state root, and finds the perches below it, either flat in
 * vellery/ or nested in a parent's nested/ directory. Listing walks the tree depth first, sorted
 * by name at each level, so every parent comes directly before its workers. Session maps are small
 * JSON files under sessions/; each change takes the file lock sessions/.lock, reads the map,
 * changes it and writes it back atomically, so two announces at once do not lose each other's
 * entries. Reading a map takes no lock.
 */
#include "core/store.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "os/fs.hpp"
#include "os/io.hpp"
#include "os/lock.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vell {

Store Store::from_environment() {
  // An empty QRD_HOME counts as unset; the search then goes to HOME and, after it, USERPROFILE.
  if (auto qrd_home = os::get_env("QRD_HOME"); qrd_home && !qrd_home->empty()) {
    return Store(*qrd_home);
  }
  for (const char* var : {"HOME", "USERPROFILE"}) {
    if (auto home = os::get_env(var); home && !home->empty()) {
      return Store(os::join(*home, ".qrd"));
    }
  }
  throw Error(k_exit_system, "cannot find the state root: none of QRD_HOME, HOME or USERPROFILE is set",
              {"set QRD_HOME to the directory vell should keep its perches in"});
}

Store::Store(std::string root) : m_root(std::move(root)) {
  // Trailing slashes are stripped, but a root of "/" is kept, since only sizes above 1 are
  // trimmed: "/a/b//" becomes "/a/b".
  while (m_root.size() > 1 && m_root.back() == '/') {
    m_root.pop_back();
  }
  auto durable = os::get_env("VELL_DURABLE");
  // Durability is on only for the exact value "1".
  m_durable = durable && *durable == "1";
}

std::string Store::session_map(std::string_view session_id) const {
  return sessions() + "/" + std::string(session_id) + ".json";
}

std::string Store::agent_dir(std::string_view id) const {
  return m_root + "/agents/" + std::string(id);
}

bool Store::exists() const {
  auto found = os::exists(m_root);
  // Only a definite answer counts; a failed lookup throws instead of reading as "absent".
  if (!found.ok()) {
    throw_system("inspect the state root", m_root, found.error());
  }
  return *found;
}

void Store::check_root() const {
  auto info = os::file_info(m_root);
  if (!info) {
    throw_system("inspect the state root", m_root, info.error());
  }
  std::string problem;
  // The checks run in order and report only the first that fails. The 022 mask picks the group and
  // other write bits: mode 0700 or 0755 passes, while 0775 or 0757 is refused.
  if (info->kind == os::FileKind::symlink) {
    problem = "is a symbolic link";
  } else if (info->kind != os::FileKind::directory) {
    problem = "is not a directory";
  } else if (info->owner != os::current_uid()) {
    problem = "is owned by another user";
  } else if ((info->mode & 022) != 0) {
    problem = "is writable by group or others";
  }
  if (!problem.empty()) {
    throw Error(k_exit_system, "refusing to use the state root '" + m_root + "': it " + problem,
                {"point QRD_HOME at a private directory of your own (mode 0700)"});
  }
}

void Store::ensure_root() const {
  if (!exists()) {
    if (auto ec = os::make_dirs(m_root, 0700)) {
      throw_system("create the state root", m_root, ec);
    }
  }
  // The check also runs after a fresh create, so a root made with a wider mode or owner than
  // requested is still refused.
  check_root();
  if (auto ec = os::make_dir(vellery(), 0700)) {
    throw_system("create", vellery(), ec);
  }
}

namespace {

// Whether `path` is a directory; Error(system) when it cannot be looked at.
bool directory_at(const std::string& path) {
  auto directory = os::is_directory(path);
  if (!directory.ok()) {
    throw_system("inspect", path, directory.error());
  }
  return *directory;
}

} // namespace

// The flat location is tried first and wins over a nested one. For a worker id, the recursive find
// locates the parent, which may itself be nested, and the worker is then looked for under that
// parent's nested/.
std::optional<Perch> Store::find(std::string_view id) const {
  std::string flat = vellery() + "/" + std::string(id);
  if (directory_at(flat)) {
    return Perch{std::string(id), flat, std::nullopt};
  }
  if (auto parent_id = worker_parent(id)) {
    if (auto parent = find(*parent_id)) {
      std::string nested = parent->nested() + "/" + std::string(id);
      if (directory_at(nested)) {
        return Perch{std::string(id), nested, parent->id};
      }
    }
  }
  return std::nullopt;
}

Perch Store::require(std::string_view id) const {
  if (auto perch = find(id)) {
    return *perch;
  }
  throw Error::marker(
      k_exit_not_found, "NO_PERCH", std::string(id),
      {"no perch '" + std::string(id) + "' is set up; create it with 'vell setup " + std::string(id) + "'"});
}

namespace {

// The perches in directory `dir`, each followed by those nested under it.
// With `base` (an open handle on `base_path`, which `dir` lies below), the
// listings go through it: in a store of many perches, each look for a
// nested/ directory then walks only "ID/nested".
void collect(const os::DirHandle* base, const std::string& base_path, const std::string& dir,
             const std::optional<std::string>& parent, std::vector<Perch>& out) {
  // Goes through the handle only when dir lies strictly below base_path at a '/' boundary. With
  // base_path "/r/vellery" and dir "/r/vellery/a/nested", it lists "a/nested" through the handle;
  // the top-level call, with dir equal to base_path, lists by path.
  bool relative = base != nullptr && dir.size() > base_path.size() + 1 &&
                  dir.compare(0, base_path.size(), base_path) == 0 && dir[base_path.size()] == '/';
  auto entries = relative ? base->list_entries(dir.substr(base_path.size() + 1)) : os::list_dir_entries(dir);
  if (!entries) {
    if (entries.error() == std::errc::no_such_file_or_directory) {
      return; // no perches here (a parent without workers has no nested/)
    }
    throw_system("list", dir, entries.error());
  }
  // Sorting by name makes the order of all() the same from run to run, whatever order the
  // directory listing gives.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : *entries) {
    if (entry.kind == os::EntryKind::other || id_problem(entry.name)) {
      continue; // temporary files and foreign entries are not perches
    }
    std::string path = dir + "/" + entry.name;
    // An entry of unknown kind costs a separate lookup to tell whether it is a directory.
    if (entry.kind == os::EntryKind::unknown && !directory_at(path)) {
      continue;
    }
    out.push_back(Perch{entry.name, path, parent});
    // Recursing straight after the push puts each parent immediately before its whole subtree of
    // workers.
    collect(base, base_path, path + "/nested", entry.name, out);
  }
}

} // namespace

std::vector<Perch> Store::all() const {
  std::vector<Perch> out;
  auto base = os::DirHandle::open(vellery());
  if (!base) {
    // A missing vellery/ means no perch has been set up, so the result is empty.
    if (base.error() == std::errc::no_such_file_or_directory) {
      return out; // no perches yet
    }
    throw_system("list", vellery(), base.error());
  }
  collect(&*base, vellery(), vellery(), std::nullopt, out);
  return out;
}

std::vector<Perch> Store::nested_under(const Perch& perch) const {
  std::vector<Perch> out;
  // No handle is used here, so each nested/ is listed by its full path, and the first level gets
  // perch.id as its parent.
  collect(nullptr, "", perch.nested(), perch.id, out);
  return out;
}

namespace {

using Ordered = nlohmann::ordered_json;

void write_map_file(const Store& store, std::string_view session_id, const SessionMap& map) {
  Ordered json = {{"vell_id", map.vell_id}};
  // "perches" is written only for a listed map, so rewriting an unlisted map keeps it unlisted
  // until list_in_session_map fills it in.
  if (map.listed) {
    json["perches"] = map.perches;
  }
  std::string path = store.session_map(session_id);
  if (auto ec = os::write_file_atomic(path, json.dump(), store.durable())) {
    throw_system("write", path, ec);
  }
}

// The caller holds the returned lock across its whole read, change and write of the map.
os::FileLock lock_session_maps(const Store& store) {
  if (auto ec = os::make_dir(store.sessions(), 0700)) {
    throw_system("create", store.sessions(), ec);
  }
  os::FileLock lock(store.sessions_lock());
  if (auto ec = lock.acquire()) {
    throw_system("lock", store.sessions_lock(), ec);
  }
  return lock;
}

} // namespace

void add_to_session_map(const Store& store, std::string_view session_id, std::string_view id, SessionRole role) {
  auto lock = lock_session_maps(store);
  auto existing = read_session_map_whole(store, session_id);
  if (!existing && role == SessionRole::member) {
    return; // a member alone does not make a session its perch; the hooks walk for it
  }
  if (existing && !existing->listed && role == SessionRole::member) {
    return; // a map without its list stays one until a walk fills it in
  }
  // A map made here carries a list from the start, so its perches stay known without a walk.
  SessionMap map = existing.value_or(SessionMap{.vell_id = {}, .perches = {}, .listed = true});
  if (role == SessionRole::own) {
    map.vell_id = std::string(id);
  }
  // Adds id and then vell_id when missing, keeping the existing order. For own they are the same
  // id and are added once. A member "a-w1" added to {"vell_id":"a","perches":["a"]} gives
  // ["a","a-w1"].
  for (const auto& listed : {std::string(id), map.vell_id}) {
    if (map.listed && std::find(map.perches.begin(), map.perches.end(), listed) == map.perches.end()) {
      map.perches.push_back(listed);
    }
  }
  write_map_file(store, session_id, map);
}

void list_in_session_map(const Store& store, std::string_view session_id, const std::vector<std::string>& ids) {
  auto lock = lock_session_maps(store);
  auto map = read_session_map_whole(store, session_id);
  // The map is read again under the lock, so a list written by an announce since the walk began is
  // kept and not replaced.
  if (!map || map->listed) {
    return; // gone, or listed by an announce since it was read
  }
  map->listed = true;
  map->perches = ids;
  // The vell_id is appended when the walk did not find it, so a listed map always contains its own
  // perch.
  if (std::find(ids.begin(), ids.end(), map->vell_id) == ids.end()) {
    map->perches.push_back(map->vell_id);
  }
  write_map_file(store, session_id, *map);
}

std::optional<SessionMap> read_session_map_whole(const Store& store, std::string_view session_id) {
  std::string path = store.session_map(session_id);
  auto text = os::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
    throw_system("read the session map", path, text.error());
  }
  auto json = nlohmann::json::parse(*text, nullptr, false);
  // Malformed JSON, or a vell_id that is not a valid id, reads as nullopt, the same as a missing
  // map, which sends the hooks through a walk.
  if (json.is_discarded() || !json.is_object()) {
    return std::nullopt;
  }
  auto it = json.find("vell_id");
  if (it == json.end() || !it->is_string() || id_problem(it->get<std::string>())) {
    return std::nullopt;
  }
  SessionMap map;
  map.vell_id = it->get<std::string>();
  // A "perches" that is missing or not an array leaves the map unlisted; invalid entries in the
  // array are dropped, but the map still counts as listed.
  if (auto list = json.find("perches"); list != json.end() && list->is_array()) {
    map.listed = true;
    for (const auto& id : *list) {
      if (id.is_string() && !id_problem(id.get<std::string>())) {
        map.perches.push_back(id.get<std::string>());
      }
    }
  }
  return map;
}

std::optional<std::string> read_session_map(const Store& store, std::string_view session_id) {
  auto map = read_session_map_whole(store, session_id);
  if (!map) {
    return std::nullopt;
  }
  return map->vell_id;
}

} // namespace vell
