#include "core/journal.hpp"

#include "core/error.hpp"
#include "core/numbers.hpp"
#include "core/utf8.hpp"
#include "os/clock.hpp"
#include "os/follow.hpp"
#include "os/fs.hpp"
#include "os/io.hpp"
#include "os/rotating_log.hpp"

#include <map>

namespace vell {
namespace {

using Json = nlohmann::ordered_json;

// How much of a journal file a backward reading reads at a time.
constexpr std::size_t k_backward_piece = std::size_t{64} * 1024;

Json text_or_null(std::string_view text) {
  return text.empty() ? Json(nullptr) : Json(replace_invalid_utf8(text));
}

// Calls `visit` with each line of `text`, newest (last) first, until it
// returns false; a last line without its newline is left out (a writer may
// be in the middle of it). False when `visit` stopped it.
bool lines_backwards(std::string_view text, const std::function<bool(std::string_view)>& visit) {
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] != '\n') {
    auto nl = text.rfind('\n');
    end = nl == std::string_view::npos ? 0 : nl + 1;
  }
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 2);
    start = start == std::string_view::npos ? 0 : start + 1;
    if (!visit(text.substr(start, end - 1 - start))) {
      return false;
    }
    end = start;
  }
  return true;
}

// Parses the whole lines of `text`, oldest first, calling `visit` with each
// event and counting in `skipped` those that are no event (an empty line, a
// mended torn one's leftover, is none of either). Returns how much of
// `text` it used: up to the end of its last whole line.
std::size_t parse_lines(std::string_view text, std::size_t& skipped, const std::function<void(JournalEvent&&)>& visit) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    if (nl == start) {
      continue;
    }
    if (auto event = parse_journal_line(text.substr(start, nl - start))) {
      visit(std::move(*event));
    } else {
      ++skipped;
    }
  }
  return start;
}

std::vector<os::LogFile> journal_files(const Store& store) {
  auto files = os::log_files(journal_dir(store), std::string(k_journal_base), journal_settings().files);
  if (!files) {
    throw_system("look at the journal in", journal_dir(store), files.error());
  }
  return std::move(*files);
}

std::string read_journal_file(const std::string& path, bool& gone) {
  auto text = os::read_file(path);
  gone = false;
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      gone = true; // rotated away meanwhile
      return {};
    }
    throw_system("read the journal", path, text.error());
  }
  return std::move(*text);
}

} // namespace

JournalSettings journal_settings() {
  JournalSettings settings;
  if (auto off = os::get_env("VELL_JOURNAL"); off && *off == "off") {
    settings.on = false;
  }
  if (auto mb = os::get_env("VELL_JOURNAL_MAX_MB")) {
    if (auto n = parse_decimal(*mb); n && *n >= 1 && *n <= 4096) {
      settings.max_bytes = *n * 1024 * 1024;
    }
  }
  if (auto files = os::get_env("VELL_JOURNAL_FILES")) {
    if (auto n = parse_decimal(*files); n && *n >= 1 && *n <= 1000) {
      settings.files = static_cast<int>(*n);
    }
  }
  return settings;
}

std::string journal_dir(const Store& store) {
  return store.root() + "/journal";
}

std::string journal_time() {
  return os::utc_iso_us(os::unix_now_us());
}

Journal::Journal(std::string dir, JournalSettings settings)
    : m_dir(std::move(dir)), m_settings(settings),
      m_log(std::make_unique<os::RotatingLog>(m_dir, std::string(k_journal_base), settings.max_bytes, settings.files)) {
}

Journal::~Journal() = default;

void Journal::record(std::string_view event, std::string_view perch, const Json& fields) {
  if (!m_settings.on) {
    return;
  }
  try {
    Json line;
    line["t"] = journal_time();
    line["event"] = std::string(event);
    line["perch"] = text_or_null(perch);
    for (const auto& [key, value] : fields.items()) {
      line[key] = value;
    }
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    std::lock_guard<std::mutex> guard(m_mutex);
    if (auto ec = m_log->append(text); ec && !m_failure && !m_said) {
      m_failure = "the journal in " + m_dir + " could not be written (" + ec.message() +
                  "); what was done is done all the same";
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_failure && !m_said) {
      m_failure = "the journal in " + m_dir + " could not be written (" + e.what() + ")";
    }
  }
}

std::optional<std::string> Journal::take_warning() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_failure) {
    return std::nullopt;
  }
  m_said = true;
  return "vell: warning: " + *std::exchange(m_failure, std::nullopt);
}

Journal& journal(const Store& store) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Journal>> journals;
  std::lock_guard<std::mutex> guard(mutex);
  auto& slot = journals[store.root()];
  if (!slot) {
    slot = std::make_unique<Journal>(journal_dir(store), journal_settings());
  }
  return *slot;
}

Json message_fields(std::string_view id, std::string_view from, std::string_view to, std::string_view kind,
                    std::uint64_t bytes) {
  Json fields;
  fields["id"] = text_or_null(id);
  fields["from"] = text_or_null(from);
  fields["to"] = text_or_null(to);
  fields["kind"] = std::string(kind);
  fields["bytes"] = bytes;
  return fields;
}

std::string JournalEvent::text(const char* key) const {
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<JournalEvent> parse_journal_line(std::string_view line) {
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return std::nullopt;
  }
  JournalEvent event;
  event.json = std::move(json);
  event.t = event.text("t");
  event.event = event.text("event");
  event.perch = event.text("perch");
  event.id = event.text("id");
  return event;
}

JournalReading read_journal_backwards(const Store& store, const std::function<bool(const JournalEvent&)>& visit) {
  JournalReading reading;
  auto files = journal_files(store);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    auto visit_line = [&](std::string_view line) {
      if (line.empty()) {
        return true;
      }
      auto event = parse_journal_line(line);
      if (!event) {
        ++reading.skipped;
        return true;
      }
      return visit(*event);
    };
    // Pieces come from the end: `carry` is the start of the file's text
    // after the piece in hand (the head of a line that began in it), `torn`
    // holds until the file's last newline is seen (a last line without
    // one is a writer's, unfinished).
    std::string carry;
    bool torn = true;
    bool more = true;
    auto ec = os::read_file_backwards(it->path, k_backward_piece, [&](std::string_view piece, bool at_start) {
      std::string text;
      text.reserve(piece.size() + carry.size());
      text.append(piece).append(carry);
      carry.clear();
      if (torn) {
        auto nl = text.rfind('\n');
        if (nl == std::string::npos) {
          return true;
        }
        text.resize(nl + 1);
        torn = false;
      }
      std::size_t head = 0;
      if (!at_start) {
        auto nl = text.find('\n');
        if (nl == std::string::npos) {
          carry = std::move(text); // one long line, still going
          return true;
        }
        head = nl + 1;
      }
      more = lines_backwards(std::string_view(text).substr(head), visit_line);
      carry = text.substr(0, head);
      return more;
    });
    if (ec && ec != std::errc::no_such_file_or_directory) { // missing: rotated away meanwhile
      throw_system("read the journal", it->path, ec);
    }
    if (!more) {
      break;
    }
  }
  return reading;
}

JournalReading read_journal(const Store& store, const std::function<void(const JournalEvent&)>& visit) {
  JournalReading reading;
  for (const auto& file : journal_files(store)) {
    bool gone = false;
    std::string text = read_journal_file(file.path, gone);
    parse_lines(text, reading.skipped, visit);
  }
  return reading;
}

struct JournalFollower::State {
  os::FileFollower follower;
  std::string partial;
};

JournalFollower::JournalFollower(const Store& store, From from) : m_store(store) {
  std::string dir = journal_dir(store);
  if (auto ec = os::make_dir(dir, 0700)) {
    throw_system("create", dir, ec);
  }
  m_state =
      std::make_unique<State>(State{os::FileFollower(dir, dir + "/" + std::string(k_journal_base) + ".jsonl"), {}});
  if (auto ec = m_state->follower.start(from == From::start)) {
    throw_system("follow the journal in", dir, ec);
  }
}

JournalReading JournalFollower::read_older(std::int64_t modified_since_ns,
                                           const std::function<void(const JournalEvent&)>& visit) {
  JournalReading reading;
  auto files = journal_files(m_store);
  // Files older than the one following began with: all rotated ones, or,
  // when it has been rotated meanwhile, those rotated before it.
  std::uint64_t first = m_state->follower.first_inode();
  auto end = files.end();
  for (auto it = files.begin(); it != files.end(); ++it) {
    auto info = os::file_info(it->path);
    if (it->n == 0 || (first != 0 && info && info->inode == first)) {
      end = it;
      break;
    }
  }
  for (auto it = files.begin(); it != end; ++it) {
    auto info = os::file_info(it->path);
    if (info && info->mtime_s * 1'000'000'000 + info->mtime_ns < modified_since_ns) {
      continue; // nothing in it is that new
    }
    bool gone = false;
    std::string text = read_journal_file(it->path, gone);
    parse_lines(text, reading.skipped, visit);
  }
  return reading;
}

JournalFollower::~JournalFollower() = default;

int JournalFollower::change_fd() const {
  return m_state->follower.change_fd();
}

std::vector<JournalEvent> JournalFollower::next(int timeout_ms, os::Wakeup* stop) {
  std::vector<JournalEvent> events;
  auto got = m_state->follower.next(timeout_ms, stop);
  if (!got) {
    throw Error(k_exit_system, "cannot read the journal: " + got.error().message());
  }
  std::string& text = m_state->partial;
  text += *got;
  text.erase(0, parse_lines(text, m_skipped, [&](JournalEvent&& e) { events.push_back(std::move(e)); }));
  return events;
}

} // namespace vell
