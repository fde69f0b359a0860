/*
 * Keeps handed-out bodies as hard links in one directory per UTC day under the store's archive,
 * stores and reads how many days to keep them, and lists what is kept. archive_setting takes the
 * day count from the environment first, then from the settings file, and records where it came
 * from and any problem; archive_days keeps only the count. An Archive built with that count links
 * each body out of its perch's inbox; its first successful keep on a new UTC day prunes old day
 * directories. A failure is held until take_warning hands it out once. archived_bodies walks the
 * day directories in date order to list bodies oldest first.
 */
#include "core/archive.hpp"

#include "core/error.hpp"
#include "core/numbers.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/io.hpp"

#include <algorithm>

namespace vell {
namespace {

// The largest day count accepted from either the environment or the settings file; a larger value
// is reported as a problem, not clamped.
constexpr std::uint32_t k_max_days = 36500;

std::string settings_path(const Store& store) {
  return archive_dir(store) + "/settings";
}

// Only the shape is checked, not that the date exists; this lets listing and pruning skip other
// entries such as "settings", which has 8 characters.
bool is_day(std::string_view name) {
  return name.size() == 10 && name[4] == '-' && name[7] == '-' &&
         std::all_of(name.begin(), name.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
}

} // namespace

std::string archive_dir(const Store& store) {
  return store.root() + "/archive";
}

ArchiveSetting archive_setting(const Store& store) {
  ArchiveSetting setting;
  // An empty variable counts as unset and falls through to the file; a set but bad value leaves
  // days at 0 and the file is not read.
  if (auto env = os::get_env("VELL_ARCHIVE_DAYS"); env && !env->empty()) {
    setting.source = "VELL_ARCHIVE_DAYS";
    if (auto days = parse_decimal(*env); days && *days <= k_max_days) {
      setting.days = static_cast<std::uint32_t>(*days);
    } else {
      setting.problem = "VELL_ARCHIVE_DAYS='" + *env + "' is not a number of days (0 to 36500); nothing is archived";
    }
    return setting;
  }
  // A missing file is the normal off state, with source "default" and no problem; any other read
  // error is reported, and the archive stays off.
  auto text = os::read_small_file(settings_path(store));
  if (!text) {
    setting.source = "default";
    if (text.error() != std::errc::no_such_file_or_directory) {
      setting.problem = "cannot read " + settings_path(store) + ": " + text.error().message() + "; nothing is archived";
    }
    return setting;
  }
  setting.source = settings_path(store);
  std::string_view words(*text);
  // The file must start with "days "; trailing space is allowed, so "days 30\n", as
  // set_archive_days writes it, gives 30.
  if (words.rfind("days ", 0) == 0) {
    if (auto days = parse_decimal(words.substr(5), TrailingSpace::allowed); days && *days <= k_max_days) {
      setting.days = static_cast<std::uint32_t>(*days);
      return setting;
    }
  }
  // Any other text, including a number above k_max_days, leaves days at 0.
  setting.problem = settings_path(store) + " is not an archive setting; nothing is archived";
  return setting;
}

std::uint32_t archive_days(const Store& store) {
  return archive_setting(store).days;
}

void set_archive_days(const Store& store, std::uint32_t days) {
  // The directory must exist before the settings file is written into it; the write is atomic, so
  // a reader sees either the old setting or the new one.
  if (auto ec = os::make_dir(archive_dir(store), 0700)) {
    throw_system("create", archive_dir(store), ec);
  }
  if (auto ec = os::write_file_atomic(settings_path(store), "days " + std::to_string(days) + "\n", store.durable())) {
    throw_system("write", settings_path(store), ec);
  }
}

Archive::Archive(const Store& store, std::uint32_t days) : m_store(store), m_days(days) {}

bool Archive::keep(const Perch& perch, const Message& message) {
  if (m_days == 0) {
    return true;
  }
  // The first 10 characters of the UTC ISO time are "YYYY-MM-DD", so the day directories change at
  // UTC midnight.
  std::string today = os::utc_iso(os::unix_now()).substr(0, 10);
  std::string day_dir = archive_dir(m_store) + "/" + today;
  // Only the first failure is kept, and none after take_warning has been called, so one Archive
  // gives at most one warning.
  auto fail = [&](const std::string& what, std::error_code ec) {
    if (!m_failure && !m_said) {
      m_failure =
          "cannot keep a body in the archive (" + what + ": " + ec.message() + "); it was handed out all the same";
    }
    return false;
  };
  if (auto ec = os::make_dirs(day_dir, 0700)) {
    return fail("create " + day_dir, ec);
  }
  std::string kept = day_dir + "/" + perch.id + "+" + message.file;
  // A link already in place, or a message already gone from the inbox, counts as kept, so keeping
  // the same message twice does no harm.
  if (auto ec = os::link_noreplace(perch.inbox() + "/" + message.file, kept);
      ec && ec != std::errc::file_exists && ec != std::errc::no_such_file_or_directory) {
    return fail("link " + kept, ec);
  }
  // Pruning runs at most once per UTC day for each Archive, on that day's first keep that gets
  // this far; a failed keep returns before it.
  if (m_pruned_for != today) {
    m_pruned_for = today;
    prune(today);
  }
  return true;
}

void Archive::prune(const std::string& today) {
  auto days = os::list_dir(archive_dir(m_store));
  // m_pruned_for is already set, so the next try comes on the next UTC day.
  if (!days) {
    return; // pruned next time
  }
  // ISO dates sort as text, so every day directory whose name is below the cutoff's date is older;
  // with 7 days, the date 604800 seconds ago and all later dates stay. Removal errors are ignored.
  std::int64_t cutoff = os::unix_now() - static_cast<std::int64_t>(m_days) * 86400;
  std::string oldest_kept = os::utc_iso(cutoff).substr(0, 10);
  for (const auto& day : *days) {
    if (is_day(day) && day < oldest_kept && day != today) {
      (void)os::remove_tree(archive_dir(m_store) + "/" + day);
    }
  }
}

// The failure is cleared when it is returned, and m_said stops fail from recording another.
std::optional<std::string> Archive::take_warning() {
  if (!m_failure) {
    return std::nullopt;
  }
  m_said = true;
  return "vell: warning: " + *std::exchange(m_failure, std::nullopt);
}

// A missing archive gives no bodies, and any other listing error throws. Days are taken in name
// order, which is date order. Within a day, bodies are ordered by the file's change time, then by
// path. The name is split at its first '+': the part before it is the perch, and the rest must
// parse as an inbox message name. Entries that are not regular files are skipped.
std::vector<ArchivedBody> archived_bodies(const Store& store) {
  std::vector<ArchivedBody> bodies;
  auto days = os::list_dir(archive_dir(store));
  if (!days) {
    if (days.error() == std::errc::no_such_file_or_directory) {
      return bodies;
    }
    throw_system("list the archive", archive_dir(store), days.error());
  }
  std::sort(days->begin(), days->end());
  for (const auto& day : *days) {
    if (!is_day(day)) {
      continue;
    }
    std::string dir = archive_dir(store) + "/" + day;
    auto names = os::list_dir(dir);
    if (!names) {
      throw_system("list the archive", dir, names.error());
    }
    std::vector<ArchivedBody> of_day;
    for (const auto& name : *names) {
      auto plus = name.find('+');
      if (plus == std::string::npos) {
        continue;
      }
      auto message = parse_message_name(std::string_view(name).substr(plus + 1));
      if (!message) {
        continue;
      }
      std::string path = dir;
      path.append("/").append(name);
      auto info = os::file_info(path);
      if (!info) {
        throw_system("look at", path, info.error());
      }
      if (info->kind != os::FileKind::regular) {
        continue;
      }
      of_day.push_back(ArchivedBody{std::move(path), day, name.substr(0, plus), *message, info->ctime_s, info->size});
    }
    std::sort(of_day.begin(), of_day.end(), [](const ArchivedBody& a, const ArchivedBody& b) {
      return a.handed_out_s != b.handed_out_s ? a.handed_out_s < b.handed_out_s : a.path < b.path;
    });
    bodies.insert(bodies.end(), of_day.begin(), of_day.end());
  }
  return bodies;
}

} // namespace vell
