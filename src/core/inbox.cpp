#include "core/inbox.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/numbers.hpp"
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

std::string message_file_name(std::uint64_t seq, Deferred deferred, std::string_view sender) {
  std::string name = numbered_name_prefix(seq, deferred);
  name += sender;
  return name;
}

std::optional<Message> parse_message_name(std::string_view name) {
  auto numbered = parse_numbered_name(name);
  if (!numbered || address_problem(numbered->rest)) {
    return std::nullopt;
  }
  return Message{numbered->seq, numbered->deferred, std::string(numbered->rest), std::string(name)};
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

// Takes the next number of `box` and puts a message under the name
// `name_of(number)` with `put`, which must never replace a name (EEXIST).
//
// The number is taken and the message put under one lock, so arrival order
// is the order in which senders got the lock. The counter is taken as it
// stands, so filing costs the same however many messages wait, unless it
// cannot be trusted: missing or garbled, or last written before this boot (a
// machine crash can lose its last write while a link survives). Then, and
// when a name is found taken, the box is looked at and the number goes past
// everything filed.
Filed take_number_and_put(const Store& store, const MailBox& box, const os::DirHandle& messages,
                          const std::function<std::string(std::uint64_t)>& name_of,
                          const std::function<std::error_code(const std::string&)>& put) {
  os::FileLock lock(box.seq);
  if (auto ec = lock.acquire()) {
    throw_system("lock", box.seq, ec);
  }
  auto text = os::read_fd(lock.fd());
  if (!text) {
    throw_system("read", box.seq, text.error());
  }
  auto counter = parse_decimal(*text);
  std::uint64_t seq = counter && written_since_boot(lock.fd())
                          ? *counter + 1
                          : std::max(counter.value_or(0), highest_filed(box.messages)) + 1;
  std::string name;
  for (bool repaired = false;; repaired = true) {
    name = name_of(seq);
    // The counter moves first: a crash after this costs a gap, never a reuse.
    if (auto ec = os::replace_fd_contents(lock.fd(), std::to_string(seq), store.durable())) {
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
  Filed filed{seq, name, {}};
  if (store.durable()) {
    filed.unsynced = messages.sync();
  }
  // A listener that has no inotify waits on this FIFO instead.
  os::poke_wake_fifo(box.wake);
  return filed;
}

} // namespace

MailBox MailBox::of(const Perch& perch) {
  return MailBox{perch.inbox(), perch.tmp(), perch.seq(), perch.wake()};
}

Filed file_in_box(const Store& store, const MailBox& box, const std::function<std::string(std::uint64_t)>& name_of,
                  std::string_view body) {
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
                   Deferred deferred) {
  return file_in_box(
      store, MailBox::of(perch), [&](std::uint64_t seq) { return message_file_name(seq, deferred, sender); }, body);
}

Filed file_staged_message(const Store& store, const Perch& perch, std::string_view sender, Deferred deferred,
                          const std::string& staged_dir, const std::string& staged_name) {
  auto staged = open_dir(staged_dir, "open", false);
  auto inbox = open_dir(perch.inbox(), "open the inbox", false);
  return take_number_and_put(
      store, MailBox::of(perch), inbox, [&](std::uint64_t seq) { return message_file_name(seq, deferred, sender); },
      [&](const std::string& name) { return staged.move_to(staged_name, inbox, name); });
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
