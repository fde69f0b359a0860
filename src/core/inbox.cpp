#include "core/inbox.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/journal.hpp"
#include "core/numbers.hpp"
#include "core/remote.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/lock.hpp"
#include "os/process.hpp"
#include "os/random.hpp"
#include "os/wake.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>

namespace vell {
namespace {

constexpr std::size_t k_seq_digits = 20;

// The highest number among the filed messages: one pass over the names,
// reading only their leading digits, since it runs for every message filed.
std::uint64_t highest_filed(const std::string& dir) {
  std::uint64_t highest = 0;
  auto ec = os::for_each_name(dir, [&](std::string_view name) {
    if (name.size() > k_seq_digits && name[k_seq_digits] == '.') {
      if (auto seq = parse_decimal(name.substr(0, k_seq_digits))) {
        highest = std::max(highest, *seq);
      }
    }
  });
  if (ec) {
    throw_system("list", dir, ec);
  }
  return highest;
}

// Whether the counter file was written since this machine booted. Anything
// that cannot be told counts as not: the inbox is then looked at, which is
// slower, never wrong.
bool written_since_boot(int fd) {
  auto info = os::fd_info(fd);
  auto booted = os::boot_time();
  // A second of slack: uptime and the clock are read at different moments.
  return info && booted && info->mtime_s >= *booted + 1;
}

// Removes the temporary body on every way out; once it is linked into the
// inbox this only drops the temporary name.
class TmpGuard {
public:
  TmpGuard(const os::DirHandle& dir, std::string name) : m_dir(dir), m_name(std::move(name)) {}
  ~TmpGuard() { (void)m_dir.remove(m_name); }
  TmpGuard(const TmpGuard&) = delete;
  TmpGuard& operator=(const TmpGuard&) = delete;
  const std::string& name() const { return m_name; }

private:
  const os::DirHandle& m_dir;
  std::string m_name;
};

} // namespace

std::string numbered_name_prefix(std::uint64_t seq, Deferred deferred) {
  char digits[k_seq_digits + 1];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(seq));
  std::string name(digits);
  name += deferred == Deferred::yes ? ".d." : ".n.";
  return name;
}

std::optional<NumberedName> parse_numbered_name(std::string_view name) {
  if (name.size() < k_seq_digits + 4 || name[k_seq_digits] != '.' || name[k_seq_digits + 2] != '.') {
    return std::nullopt;
  }
  auto seq = parse_decimal(name.substr(0, k_seq_digits));
  char kind = name[k_seq_digits + 1];
  if (!seq || (kind != 'n' && kind != 'd')) {
    return std::nullopt;
  }
  return NumberedName{*seq, kind == 'd' ? Deferred::yes : Deferred::no, name.substr(k_seq_digits + 3)};
}

std::string message_file_name(std::uint64_t seq, Deferred deferred, std::string_view sender, std::string_view id) {
  std::string name = numbered_name_prefix(seq, deferred);
  name += sender;
  if (!id.empty()) {
    name += '+';
    name += id;
  }
  return name;
}

std::optional<Message> parse_message_name(std::string_view name) {
  auto numbered = parse_numbered_name(name);
  if (!numbered) {
    return std::nullopt;
  }
  std::string_view sender = numbered->rest;
  std::string_view id;
  if (auto plus = sender.find('+'); plus != std::string_view::npos) {
    id = sender.substr(plus + 1);
    sender = sender.substr(0, plus);
    if (message_id_problem(id)) {
      return std::nullopt;
    }
  }
  if (address_problem(sender)) {
    return std::nullopt;
  }
  return Message{numbered->seq, numbered->deferred, std::string(sender), std::string(name), std::string(id)};
}

namespace {

// Opens `path` as a directory without following a link, making it first
// when `create` is set and it is missing.
os::DirHandle open_dir(const std::string& path, const std::string& what, bool create) {
  auto dir = os::DirHandle::open(path);
  if (!dir && create && dir.error() == std::errc::no_such_file_or_directory) {
    if (auto ec = os::make_dir(path, 0700)) {
      throw_system("create", path, ec);
    }
    dir = os::DirHandle::open(path);
  }
  if (!dir) {
    throw_system(what, path, dir.error());
  }
  return std::move(*dir);
}

// The counter file as vell writes it: "N KEY", the last number given and
// the box's key, 16 hex digits drawn once. A counter without its key was
// not written by vell (or by an older one): it is not trusted.
struct Counter {
  std::optional<std::uint64_t> last;
  std::string key;
};

Counter parse_counter(std::string_view text) {
  Counter counter;
  auto space = text.find(' ');
  if (space == std::string_view::npos) {
    return counter;
  }
  std::string_view key = text.substr(space + 1);
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) {
    key.remove_suffix(1);
  }
  bool hex = key.size() == 16 && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (hex) {
    counter.last = parse_decimal(text.substr(0, space));
    counter.key = std::string(key);
  }
  return counter;
}

// A bijection of 64-bit values that scatters neighbours (the finalizer of
// SplitMix64): distinct numbers stay distinct, and look unrelated.
std::uint64_t scatter(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31U);
}

// The id of message `seq` of a box: 32 hex digits made from the box's key
// and the number. The same number in a box always makes the same id, so a
// number given twice makes the same name twice, and the link says so
// (EEXIST); different numbers make ids that differ from their first digits
// on, so that a few of them tell messages apart.
std::string numbered_id(const std::string& key, std::uint64_t seq) {
  std::uint64_t k = 0;
  std::from_chars(key.data(), key.data() + key.size(), k, 16);
  char digits[33];
  std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(scatter(seq ^ k)),
                static_cast<unsigned long long>(scatter(seq + (k << 32U | k >> 32U))));
  return digits;
}

// Takes the next number of `box` and puts a message under the name
// `name_of(number, id)` with `put`, which must never replace a name
// (EEXIST); `id` is the id that number makes in this box.
//
// The number is taken and the message put under one lock, so arrival order
// is the order in which senders got the lock. The counter is taken as it
// stands, so filing costs the same however many messages wait, unless it
// cannot be trusted: missing, garbled or not written by vell, or last
// written before this boot (a machine crash can lose its last write while a
// link survives). Then, and when a name is found taken, the box is looked at
// and the number goes past everything filed.
Filed take_number_and_put(const Store& store, const MailBox& box, const os::DirHandle& messages,
                          const std::function<std::string(std::uint64_t, const std::string&)>& name_of,
                          const std::function<std::error_code(const std::string&)>& put) {
  os::FileLock lock(box.seq);
  if (auto ec = lock.acquire()) {
    throw_system("lock", box.seq, ec);
  }
  auto text = os::read_fd(lock.fd());
  if (!text) {
    throw_system("read", box.seq, text.error());
  }
  Counter counter = parse_counter(*text);
  std::uint64_t seq = counter.last && written_since_boot(lock.fd())
                          ? *counter.last + 1
                          : std::max(counter.last.value_or(0), highest_filed(box.messages)) + 1;
  if (counter.key.empty()) {
    auto key = os::random_id128();
    if (!key) {
      throw_system("make the key of", box.seq, key.error());
    }
    counter.key = key->substr(0, 16);
  }
  std::string name;
  std::string id;
  for (bool repaired = false;; repaired = true) {
    id = numbered_id(counter.key, seq);
    name = name_of(seq, id);
    // The counter moves first: a crash after this costs a gap, never a reuse.
    if (auto ec = os::replace_fd_contents(lock.fd(), std::to_string(seq) + " " + counter.key, store.durable())) {
      throw_system("write", box.seq, ec);
    }
    auto ec = put(name);
    if (!ec) {
      break;
    }
    if (ec != std::errc::file_exists || repaired) {
      throw_system("file the message in", box.messages + "/" + name, ec);
    }
    seq = std::max(seq, highest_filed(box.messages)) + 1; // the counter fell behind what is filed
  }
  Filed filed{seq, name, id, {}};
  if (store.durable()) {
    filed.unsynced = messages.sync();
  }
  // A listener that has no inotify waits on this FIFO instead.
  os::poke_wake_fifo(box.wake);
  return filed;
}

// The journal's line for a message just filed.
void journal_filed(const Store& store, const Perch& perch, std::string_view sender, Deferred deferred,
                   const Filing& filing, const Filed& filed, std::uint64_t bytes) {
  if (filing.event.empty()) {
    return;
  }
  std::string_view kind = !filing.kind.empty() ? filing.kind : deferred == Deferred::yes ? "deferred" : "normal";
  auto fields = message_fields(filed.id, sender, perch.id, kind, bytes);
  fields["seq"] = filed.seq;
  journal(store).record(filing.event, perch.id, fields);
}

} // namespace

MailBox MailBox::of(const Perch& perch) {
  return MailBox{perch.inbox(), perch.tmp(), perch.seq(), perch.wake()};
}

Filed file_in_box(const Store& store, const MailBox& box,
                  const std::function<std::string(std::uint64_t, const std::string&)>& name_of, std::string_view body) {
  // Both directories are opened without following a link, and every name is
  // made relative to them: a tmp/ or inbox/ replaced by a symbolic link can
  // never redirect a message elsewhere.
  auto tmp_dir = open_dir(box.tmp, "open", true);
  auto messages = open_dir(box.messages, "open the inbox", false);
  TmpGuard tmp(tmp_dir,
               std::to_string(os::unix_now()) + "." + std::to_string(os::self_pid()) + "." + os::random_token());
  if (auto ec = tmp_dir.write_new(tmp.name(), body, store.durable())) {
    throw_system("write the message body to", box.tmp + "/" + tmp.name(), ec);
  }
  return take_number_and_put(store, box, messages, name_of,
                             [&](const std::string& name) { return tmp_dir.link_to(tmp.name(), messages, name); });
}

Filed file_message(const Store& store, const Perch& perch, std::string_view sender, std::string_view body,
                   Deferred deferred, const Filing& filing) {
  auto filed = file_in_box(
      store, MailBox::of(perch),
      [&](std::uint64_t seq, const std::string& id) {
        return message_file_name(seq, deferred, sender, filing.id.empty() ? std::string_view(id) : filing.id);
      },
      body);
  if (!filing.id.empty()) {
    filed.id = std::string(filing.id);
  }
  journal_filed(store, perch, sender, deferred, filing, filed, body.size());
  return filed;
}

Filed file_staged_message(const Store& store, const Perch& perch, std::string_view sender, Deferred deferred,
                          const std::string& staged_dir, const std::string& staged_name, const Filing& filing) {
  auto staged = open_dir(staged_dir, "open", false);
  auto inbox = open_dir(perch.inbox(), "open the inbox", false);
  auto info = os::file_info(staged_dir + "/" + staged_name);
  auto filed = take_number_and_put(
      store, MailBox::of(perch), inbox,
      [&](std::uint64_t seq, const std::string& id) {
        return message_file_name(seq, deferred, sender, filing.id.empty() ? std::string_view(id) : filing.id);
      },
      [&](const std::string& name) { return staged.move_to(staged_name, inbox, name); });
  if (!filing.id.empty()) {
    filed.id = std::string(filing.id);
  }
  journal_filed(store, perch, sender, deferred, filing, filed, info ? info->size : 0);
  return filed;
}

bool has_normal(const std::vector<Message>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const Message& m) { return m.deferred == Deferred::no; });
}

std::vector<Message> pending_messages(const Perch& perch) {
  std::vector<Message> messages;
  auto names = os::list_dir(perch.inbox());
  if (!names) {
    throw_system("list the inbox", perch.inbox(), names.error());
  }
  for (const auto& name : *names) {
    if (auto message = parse_message_name(name)) {
      messages.push_back(std::move(*message));
    }
  }
  std::sort(messages.begin(), messages.end(),
            [](const Message& a, const Message& b) { return a.seq != b.seq ? a.seq < b.seq : a.file < b.file; });
  return messages;
}

std::size_t count_pending(const Perch& perch) {
  std::size_t count = 0;
  auto ec = os::for_each_name(perch.inbox(), [&](std::string_view name) {
    if (parse_message_name(name)) {
      ++count;
    }
  });
  if (ec) {
    throw_system("list the inbox", perch.inbox(), ec);
  }
  return count;
}

std::optional<std::size_t> count_pending_if_small(const Perch& perch) {
  constexpr std::uint64_t k_small_inbox_bytes = std::uint64_t{64} * 1024;
  auto info = os::file_info(perch.inbox());
  if (!info) {
    throw_system("inspect the inbox", perch.inbox(), info.error());
  }
  if (info->kind != os::FileKind::directory) {
    throw Error(k_exit_system, "the inbox '" + perch.inbox() + "' is not a directory");
  }
  if (info->size > k_small_inbox_bytes) {
    return std::nullopt;
  }
  return count_pending(perch);
}

std::optional<std::string> read_message_body(const Perch& perch, const Message& message) {
  std::string path = perch.inbox() + "/" + message.file;
  auto body = os::read_file(path);
  if (!body) {
    if (body.error() == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
    throw_system("read", path, body.error());
  }
  return std::move(*body);
}

void remove_message(const Perch& perch, const Message& message) {
  std::string path = perch.inbox() + "/" + message.file;
  if (auto ec = os::remove_file(path)) {
    throw_system("remove the message", path, ec);
  }
}

std::vector<std::string> recent_senders(const Perch& perch) {
  std::vector<std::string> senders;
  auto text = os::read_file(perch.senders());
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return senders;
    }
    throw_system("read the note of recent senders", perch.senders(), text.error());
  }
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) {
      end = text->size();
    }
    std::string id = text->substr(start, end - start);
    if (!address_problem(id)) {
      senders.push_back(std::move(id));
    }
    start = end + 1;
  }
  return senders;
}

void remember_senders(const Store& store, const Perch& perch, const std::vector<std::string>& senders) {
  if (senders.empty()) {
    return;
  }
  auto note = recent_senders(perch);
  for (const auto& sender : senders) {
    note.erase(std::remove(note.begin(), note.end(), sender), note.end());
    note.push_back(sender);
  }
  if (note.size() > k_recent_senders) {
    note.erase(note.begin(), note.end() - static_cast<std::ptrdiff_t>(k_recent_senders));
  }
  std::string text;
  for (const auto& id : note) {
    text += id + "\n";
  }
  if (auto ec = os::write_file_atomic(perch.senders(), text, store.durable())) {
    throw_system("write", perch.senders(), ec);
  }
}

} // namespace vell
