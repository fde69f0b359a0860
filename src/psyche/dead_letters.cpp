/*
 * Lists, hands back and drops the letters in a dead-letter directory. An entry counts as a letter
 * only when inbox_name_of accepts its name and it is a regular file. list_dead_letters reads each
 * letter for its sender, size, time and a one-line preview. retry_dead_letter and drop_dead_letter
 * first check the name through letter_path, which throws a not-found Error for anything else.
 * Retry moves the file into the Psyche's inbox under its name without "~N", then pokes the
 * Psyche's wake FIFO.
 */
#include "psyche/dead_letters.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/inbox.hpp"
#include "core/utf8.hpp"
#include "os/fs.hpp"
#include "os/wake.hpp"

#include <algorithm>

namespace vell::psyche {
namespace {

// The cap counts bytes, not characters; the trimming below keeps the cut from splitting a UTF-8
// sequence.
constexpr std::size_t k_preview_bytes = 60;

std::string preview_of(const std::string& body) {
  // Only the first line is kept; with no newline, find gives npos and substr keeps the whole body.
  std::string line = body.substr(0, body.find('\n'));
  // Set before the resize so that any cut counts, by length or by a later line: for "hi\nthere"
  // the line "hi" is shorter than the body, so the preview is "hi...".
  bool longer = line.size() > k_preview_bytes || line.size() < body.size();
  if (line.size() > k_preview_bytes) {
    line.resize(k_preview_bytes);
    // Not in the middle of a character: drop continuation bytes at the end.
    while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
      line.pop_back();
    }
    // Once the continuation bytes are gone, a lead byte (0xC0 and up) left last would begin a
    // character with no tail, so it goes as well; an ASCII byte stays.
    if (!line.empty() && static_cast<unsigned char>(line.back()) >= 0xC0) {
      line.pop_back();
    }
  }
  std::string safe;
  for (char c : replace_invalid_utf8(line)) {
    // Control bytes and DEL become spaces, so the preview stays on one line when printed.
    safe += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  }
  return longer ? safe + "..." : safe;
}

// The path of letter `name` in `dir`, after checking that it names one.
std::string letter_path(const std::string& dir, const std::string& name) {
  // A name that is not a message name, after any "~N", gets the same not-found exit as a missing
  // file.
  if (!inbox_name_of(name)) {
    throw Error(k_exit_not_found, "'" + printable(name) + "' is not the name of a dead letter",
                {"'vell live dead-letter SELF list' names them"});
  }
  std::string path = dir + "/" + name;
  auto info = os::file_info(path);
  if (!info) {
    throw_system("look at", path, info.error());
  }
  // A directory or other non-regular entry under a letter's name is reported as no such letter,
  // just as list_dead_letters skips it.
  if (info->kind != os::FileKind::regular) {
    throw Error(k_exit_not_found, "no dead letter '" + name + "' in " + dir,
                {"'vell live dead-letter SELF list' names them"});
  }
  return path;
}

} // namespace

std::optional<std::string> inbox_name_of(const std::string& name) {
  std::string first = name;
  // Only the last '~' counts, and only digits may follow it: "NAME~2" gives "NAME", while "NAME~"
  // or "NAME~x" gives nullopt.
  if (auto tilde = name.rfind('~'); tilde != std::string::npos) {
    std::string number = name.substr(tilde + 1);
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    first = name.substr(0, tilde);
  }
  if (!parse_message_name(first)) {
    return std::nullopt;
  }
  return first;
}

std::vector<DeadLetter> list_dead_letters(const std::string& dir) {
  std::vector<DeadLetter> letters;
  auto names = os::list_dir(dir);
  if (!names) {
    // A missing directory means there are no letters, not an error.
    if (names.error() == std::errc::no_such_file_or_directory) {
      return letters;
    }
    throw_system("list the dead letters in", dir, names.error());
  }
  for (const auto& name : *names) {
    auto first = inbox_name_of(name);
    if (!first) {
      continue;
    }
    std::string path = os::join(dir, name);
    auto info = os::file_info(path);
    if (!info) {
      throw_system("look at", path, info.error());
    }
    if (info->kind != os::FileKind::regular) {
      continue;
    }
    auto body = os::read_file(path);
    if (!body) {
      if (body.error() == std::errc::no_such_file_or_directory) {
        continue; // dropped meanwhile
      }
      throw_system("read", path, body.error());
    }
    // Cannot be empty: inbox_name_of has already accepted this same name.
    auto message = parse_message_name(*first);
    letters.push_back(DeadLetter{name, message->sender, info->size, info->mtime_s, preview_of(*body)});
  }
  std::sort(letters.begin(), letters.end(), [](const DeadLetter& a, const DeadLetter& b) { return a.name < b.name; });
  return letters;
}

void retry_dead_letter(const std::string& dir, const std::string& name, const Perch& psyche) {
  // Called for its checks only: it throws when `name` is no letter in `dir`.
  letter_path(dir, name);
  // Cannot be nullopt, because letter_path has just accepted the name.
  std::string first = *inbox_name_of(name);
  auto from = os::DirHandle::open(dir);
  if (!from) {
    throw_system("open", dir, from.error());
  }
  auto inbox = os::DirHandle::open(psyche.inbox());
  if (!inbox) {
    throw_system("open", psyche.inbox(), inbox.error());
  }
  // One rename, never over another message: the letter is back or kept.
  if (auto ec = from->move_to(name, *inbox, first)) {
    // file_exists means the inbox already holds a message of that name; the rename did not happen,
    // so the letter stays here.
    if (ec == std::errc::file_exists) {
      throw Error(k_exit_not_found,
                  "cannot hand back '" + name + "': " + psyche.inbox() + "/" + first + " is taken; the letter is kept",
                  {"wait until that message is handled, then retry"});
    }
    throw_system("hand the dead letter back to", psyche.inbox() + "/" + first, ec);
  }
  os::poke_wake_fifo(psyche.wake());
}

void drop_dead_letter(const std::string& dir, const std::string& name) {
  std::string path = letter_path(dir, name);
  if (auto ec = os::remove_file(path)) {
    throw_system("drop the dead letter", path, ec);
  }
}

} // namespace vell::psyche
