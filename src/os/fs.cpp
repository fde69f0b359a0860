/*
 * Wraps POSIX file calls in functions that return std::error_code or Result, repeating calls cut
 * short by EINTR through retry_eintr and turning errno into an error with last_error. Each
 * path-based function and the matching DirHandle method reach the same *_at helper, the first with
 * AT_FDCWD and the second with the handle's descriptor. With AT_FDCWD a name resolves against the
 * working directory; with the handle it resolves against a directory opened once. Whole-file reads
 * loop until read returns 0, or for small files until a short read, and writes loop until every
 * byte is out. Listings read raw getdents64 records and pass each name to a visitor, which
 * list_dir and list_dir_entries use to collect them.
 */
#include "os/fs.hpp"

#include "os/random.hpp"
#include "os/retry.hpp"
#include "os/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vell::os {
namespace {

// Returns the close error so that a caller finishing a written file can count it as a failed
// write, since close can be where a deferred write error first shows.
std::error_code close_checked(int fd) {
  // close() must not be retried on EINTR on Linux: the descriptor is gone.
  if (::close(fd) != 0 && errno != EINTR) {
    return last_error();
  }
  return {};
}

// Creates `name` in `dir_fd` exclusively and writes `data`, checking every
// write and the close; the partial file is removed on failure.
std::error_code write_new_at(int dir_fd, const std::string& name, std::string_view data, bool sync) {
  // O_CREAT | O_EXCL fails with EEXIST when anything already has the name, a dangling link
  // included, so an existing file is never truncated or overwritten; the umask can narrow 0600
  // further.
  int fd = retry_eintr(
      [&] { return ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (fd < 0) {
    return last_error();
  }
  std::error_code ec = write_all_fd(fd, data);
  if (!ec && sync && retry_eintr([&] { return ::fsync(fd); }) != 0) {
    ec = last_error();
  }
  // The close runs even after a failed write so the descriptor is released; its error is kept only
  // when nothing failed before, so the first error is the one returned.
  if (auto cec = close_checked(fd); !ec) {
    ec = cec;
  }
  if (ec) {
    // Reached only after the exclusive create succeeded, so the name removed is always the one
    // this call made.
    retry_eintr([&] { return ::unlinkat(dir_fd, name.c_str(), 0); });
  }
  return ec;
}

// Example: "a/b/c" gives "a/b", "/x" gives "/", "name" gives "."; a trailing slash is cut as any
// other, so "a/b/" gives "a/b".
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits. kind is never missing here; that value comes only from callers that saw ENOENT.
FileInfo info_of(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::symlink;
  } else {
    info.kind = FileKind::other;
  }
  info.mode = st.st_mode & 07777;
  info.owner = st.st_uid;
  info.mtime_s = st.st_mtim.tv_sec;
  info.mtime_ns = st.st_mtim.tv_nsec;
  info.ctime_s = st.st_ctim.tv_sec;
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

// With short_read_ends, any read returning fewer than 65536 bytes stops the loop; without it, only
// a zero-byte read does. Example: a 70000-byte file takes two reads (65536, then 4464) with it and
// three without.
Result<std::string> read_whole_at(int dir, const std::string& path, bool short_read_ends) {
  UniqueFd fd(retry_eintr([&] { return ::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd.valid()) {
    return last_error();
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) {
      return last_error();
    }
    // The bytes are appended before the end test so that the final short piece is kept.
    out.append(buf, static_cast<std::size_t>(n));
    if (n == 0 || (short_read_ends && static_cast<std::size_t>(n) < sizeof buf)) {
      break;
    }
  }
  return out;
}

Result<std::string> read_whole(const std::string& path, bool short_read_ends) {
  return read_whole_at(AT_FDCWD, path, short_read_ends);
}

} // namespace

// A write that returns fewer bytes than asked drops only that many from the front of data and
// retries the rest; empty data returns success without calling write.
std::error_code write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) {
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// lstat describes a symbolic link itself, with kind symlink. ENOENT gives a default FileInfo,
// whose kind is missing and whose numbers are all zero.
Result<FileInfo> file_info(const std::string& path) {
  struct stat st {};
  if (retry_eintr([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    if (errno == ENOENT) {
      return FileInfo{};
    }
    return last_error();
  }
  return info_of(st);
}

// Unlike file_info, no failure becomes kind missing; every fstat error is returned.
Result<FileInfo> fd_info(int fd) {
  struct stat st {};
  if (retry_eintr([&] { return ::fstat(fd, &st); }) != 0) {
    return last_error();
  }
  return info_of(st);
}

Result<bool> exists(const std::string& path) {
  auto info = file_info(path);
  if (!info) {
    return info.error();
  }
  // A symbolic link counts as present even when its target is gone, since lstat looks at the link.
  return info->kind != FileKind::missing;
}

Result<bool> is_directory(const std::string& path) {
  auto info = file_info(path);
  if (!info) {
    return info.error();
  }
  return info->kind == FileKind::directory;
}

Result<std::string> read_file_head(const std::string& path, std::size_t limit) {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd.valid()) {
    return last_error();
  }
  // The buffer is sized to limit up front and read into directly; each read may return fewer
  // bytes, so the loop runs until limit is reached or a read returns 0. Example: limit 100 on a
  // 40-byte file reads 40, then 0, and the string is cut to 40. A limit of 0 reads nothing.
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), out.data() + got, limit - got); });
    if (n < 0) {
      return last_error();
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::error_code read_file_backwards(const std::string& path, std::size_t piece,
                                    const std::function<bool(std::string_view, bool at_start)>& visit) {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd.valid()) {
    return last_error();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return last_error();
  }
  // The walk covers the size fstat gave at open; bytes appended later are not read.
  auto end = static_cast<std::uint64_t>(st.st_size);
  std::string buffer;
  while (end > 0) {
    // Each window is [max(end - piece, 0), end), and end then moves to the window's start.
    // Example: size 10, piece 4 visits bytes 6-9, 2-5, then 0-1 with at_start true. The buffer is
    // reused, so a visitor must copy what it keeps from the view.
    std::uint64_t start = end > piece ? end - piece : 0;
    buffer.resize(static_cast<std::size_t>(end - start));
    std::size_t got = 0;
    while (got < buffer.size()) {
      // pread at an absolute offset, looped because one call may return fewer bytes than the
      // window.
      ssize_t n = retry_eintr(
          [&] { return ::pread(fd.get(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(start + got)); });
      if (n < 0) {
        return last_error();
      }
      if (n == 0) {
        return {}; // cut short under the reader: what was there is gone
      }
      got += static_cast<std::size_t>(n);
    }
    // A false from visit ends the walk with success, not an error.
    if (!visit(buffer, start == 0)) {
      return {};
    }
    end = start;
  }
  return {};
}

Result<std::string> read_file(const std::string& path) {
  return read_whole(path, false);
}

Result<std::string> read_small_file(const std::string& path) {
  return read_whole(path, true);
}

// On EEXIST it checks with lstat whether a directory is there; a file or a symbolic link to a
// directory keeps the EEXIST. An existing directory's mode is left as it is.
std::error_code make_dir(const std::string& path, std::uint32_t mode) {
  if (auto ec = make_new_dir(path, mode)) {
    if (ec != std::errc::file_exists) {
      return ec;
    }
    auto directory = is_directory(path);
    if (!directory.ok()) {
      return directory.error();
    }
    return *directory ? std::error_code{} : ec;
  }
  return {};
}

std::error_code make_new_dir(const std::string& path, std::uint32_t mode) {
  if (retry_eintr([&] { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); }) != 0) {
    return last_error();
  }
  // mkdir's mode is narrowed by the umask, hence the chmod to set exactly mode.
  if (retry_eintr([&] { return ::chmod(path.c_str(), static_cast<mode_t>(mode)); }) != 0) {
    return last_error();
  }
  return {};
}

// Recurses up through dir_of until an existing directory is found, then creates each missing level
// on the way back, parents before children. Example: with only "a" present, "a/b/c" checks
// "a/b/c", then "a/b", then "a", which returns at once; "a/b" is made, then "a/b/c". "." and "/"
// are never passed to the recursion, and an empty path is success.
std::error_code make_dirs(const std::string& path, std::uint32_t mode) {
  if (path.empty()) {
    return {};
  }
  auto directory = is_directory(path);
  if (!directory.ok()) {
    return directory.error();
  }
  if (*directory) {
    return {};
  }
  auto parent = dir_of(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto ec = make_dirs(parent, mode)) {
      return ec;
    }
  }
  // make_dir, not make_new_dir, so a level created by someone else between the check and here is
  // still success.
  return make_dir(path, mode);
}

std::error_code write_new_file(const std::string& path, std::string_view data, bool sync) {
  return write_new_at(AT_FDCWD, path, data, sync);
}

std::error_code write_file_atomic(const std::string& path, std::string_view data, bool sync) {
  // The process id and a random_token() value keep concurrent writers' temporaries apart; the name
  // sits beside path so the rename stays within one file system.
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + random_token();
  if (auto ec = write_new_file(tmp, data, sync)) {
    return ec;
  }
  // rename replaces path in one step; when it fails the temporary is unlinked so it does not
  // linger.
  if (retry_eintr([&] { return ::rename(tmp.c_str(), path.c_str()); }) != 0) {
    auto ec = last_error();
    retry_eintr([&] { return ::unlink(tmp.c_str()); });
    return ec;
  }
  if (sync) {
    // The file was fsynced before the rename; syncing the parent directory makes the rename itself
    // durable.
    return sync_dir(dir_of(path));
  }
  return {};
}

std::error_code touch(const std::string& path) {
  // O_TRUNC empties an existing file, mode 0600 applies only when the file is created, and a
  // symbolic link at path fails with ELOOP.
  int fd =
      retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (fd < 0) {
    return last_error();
  }
  return close_checked(fd);
}

std::error_code link_noreplace(const std::string& from, const std::string& to) {
  if (retry_eintr([&] { return ::link(from.c_str(), to.c_str()); }) != 0) {
    return last_error();
  }
  return {};
}

// Unlike link_noreplace, an existing `to` is replaced.
std::error_code rename_path(const std::string& from, const std::string& to) {
  if (retry_eintr([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) {
    return last_error();
  }
  return {};
}

std::error_code remove_file(const std::string& path) {
  // ENOENT counts as success, so removing a name twice is not an error.
  if (retry_eintr([&] { return ::unlink(path.c_str()); }) != 0 && errno != ENOENT) {
    return last_error();
  }
  return {};
}

std::error_code remove_dir(const std::string& path) {
  if (retry_eintr([&] { return ::rmdir(path.c_str()); }) != 0) {
    return last_error();
  }
  return {};
}

// lstat means a link to a directory is unlinked as a link and never descended into. Children are
// removed depth first before the rmdir; the first error stops the walk and is returned, leaving
// the rest in place. ENOENT from the final rmdir counts as success, as when the directory vanished
// meanwhile.
std::error_code remove_tree(const std::string& path) {
  auto info = file_info(path);
  if (!info) {
    return info.error();
  }
  if (info->kind == FileKind::missing) {
    return {};
  }
  if (info->kind != FileKind::directory) {
    return remove_file(path);
  }
  auto names = list_dir(path);
  if (!names) {
    return names.error();
  }
  for (const auto& name : *names) {
    if (auto ec = remove_tree(join(path, name))) {
      return ec;
    }
  }
  if (auto ec = remove_dir(path); ec && ec != std::errc::no_such_file_or_directory) {
    return ec;
  }
  return {};
}

std::error_code for_each_name(const std::string& path, const std::function<void(std::string_view)>& visit) {
  // Drops the kind that for_each_entry supplies.
  return for_each_entry(path, [&](std::string_view name, EntryKind) { visit(name); });
}

namespace {

std::error_code for_each_entry_at(int dir, const std::string& path,
                                  const std::function<void(std::string_view, EntryKind)>& visit) {
  // Owned, so that a visitor that throws leaves no descriptor behind.
  UniqueFd fd(
      retry_eintr([&] { return ::openat(dir, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd.valid()) {
    return last_error();
  }
  // getdents64(2) itself, not readdir(3): opendir would look at the
  // descriptor three more times for every directory listed. A failed read is
  // returned as it is, never taken for the end; an interrupted one is
  // repeated, the directory's position not having moved.
  alignas(8) char buffer[32768];
  std::error_code ec;
  for (;;) {
    // Each call fills buffer with variable-length dirent64 records and continues from where the
    // previous call stopped; a return of 0 means the listing is done.
    ssize_t n = retry_eintr([&] { return ::getdents64(fd.get(), buffer, sizeof buffer); });
    if (n < 0) {
      ec = last_error();
      break;
    }
    if (n == 0) {
      break;
    }
    // Steps by d_reclen from record to record until the n bytes returned are used up.
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      // Only DT_DIR and DT_UNKNOWN are told apart; a symlink, regular file or any other type
      // becomes other. File systems that do not fill d_type report DT_UNKNOWN.
      EntryKind kind = entry->d_type == DT_DIR       ? EntryKind::directory
                       : entry->d_type == DT_UNKNOWN ? EntryKind::unknown
                                                     : EntryKind::other;
      // The name views point into buffer and stay valid only during this call.
      visit(name, kind);
    }
  }
  return ec;
}

Result<std::vector<DirEntry>> list_dir_entries_at(int dir, const std::string& path) {
  std::vector<DirEntry> entries;
  if (auto ec = for_each_entry_at(dir, path, [&](std::string_view name, EntryKind kind) {
        // Names are copied into owned strings because each view is overwritten by the next
        // getdents64.
        entries.push_back(DirEntry{std::string(name), kind});
      })) {
    return ec;
  }
  return entries;
}

} // namespace

std::error_code for_each_entry(const std::string& path, const std::function<void(std::string_view, EntryKind)>& visit) {
  return for_each_entry_at(AT_FDCWD, path, visit);
}

Result<std::vector<std::string>> list_dir(const std::string& path) {
  std::vector<std::string> names;
  // Each name is copied into an owned string, because the view passed to the visitor does not
  // outlive the call.
  if (auto ec = for_each_name(path, [&](std::string_view name) { names.emplace_back(name); })) {
    return ec;
  }
  return names;
}

Result<std::vector<DirEntry>> list_dir_entries(const std::string& path) {
  return list_dir_entries_at(AT_FDCWD, path);
}

std::error_code sync_dir(const std::string& path) {
  // O_DIRECTORY makes a non-directory fail with ENOTDIR; unlike DirHandle::open, a symbolic link
  // as the final component is followed here.
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    return last_error();
  }
  std::error_code ec;
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) {
    ec = last_error();
  }
  ::close(fd);
  return ec;
}

std::error_code sync_file(const std::string& path) {
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    return last_error();
  }
  std::error_code ec;
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) {
    ec = last_error();
  }
  ::close(fd);
  return ec;
}

// Gives "" instead of an error when getcwd fails, such as when the path does not fit in PATH_MAX.
std::string current_dir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return {};
  }
  return buf;
}

Result<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  // realpath needs every component to exist.
  if (::realpath(path.c_str(), buf) == nullptr) {
    return last_error();
  }
  return std::string(buf);
}

Result<std::string> absolute_path(const std::string& path) {
  // A path already starting with '/' is returned unchanged. Example: "x/../y" with working
  // directory "/srv" gives "/srv/x/../y".
  if (!path.empty() && path.front() == '/') {
    return path;
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return last_error();
  }
  return join(buf, path);
}

// Adds '/' only when a is non-empty and does not already end in one; b is appended as it is.
// Example: join("a/", "b") and join("a", "b") both give "a/b", and join("", "b") gives "b".
std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') {
    out += '/';
  }
  out += b;
  return out;
}

Result<std::string> read_fd(int fd) {
  std::string out;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    // pread from offset 0 upward neither uses nor moves the descriptor's file position, so the
    // whole file is read however far it was read before.
    ssize_t n = retry_eintr([&] { return ::pread(fd, buf, sizeof buf, offset); });
    if (n < 0) {
      return last_error();
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

// Writes at absolute offsets from 0, then truncates at the end of what was written, so shorter new
// data leaves no tail of the old contents. Example: "42" over "1000" writes 2 bytes, then
// truncates to 2. Between the writes and the truncate a reader can see a mix.
std::error_code replace_fd_contents(int fd, std::string_view data, bool sync) {
  off_t offset = 0;
  while (!data.empty()) {
    ssize_t n = retry_eintr([&] { return ::pwrite(fd, data.data(), data.size(), offset); });
    if (n < 0) {
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  if (retry_eintr([&] { return ::ftruncate(fd, offset); }) != 0) {
    return last_error();
  }
  if (sync && retry_eintr([&] { return ::fsync(fd); }) != 0) {
    return last_error();
  }
  return {};
}

Result<DirHandle> DirHandle::open(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link as the final component fail with ELOOP; the descriptor then
  // pins that directory for every *_at call made through the handle.
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    return last_error();
  }
  return DirHandle(fd);
}

DirHandle::DirHandle(DirHandle&& other) noexcept : m_fd(other.m_fd) {
  // other is left with -1 so that its destructor closes nothing.
  other.m_fd = -1;
}

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  // The self-move guard keeps a handle from closing the descriptor it is about to keep.
  if (this != &other) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

std::error_code DirHandle::write_new(const std::string& name, std::string_view data, bool sync) const {
  return write_new_at(m_fd, name, data, sync);
}

std::error_code DirHandle::link_to(const std::string& name, const DirHandle& to_dir, const std::string& to_name) const {
  // With flags 0, linkat does not follow name when it is a symbolic link, so the link itself gets
  // the new name.
  if (retry_eintr([&] { return ::linkat(m_fd, name.c_str(), to_dir.m_fd, to_name.c_str(), 0); }) != 0) {
    return last_error();
  }
  return {};
}

std::error_code DirHandle::move_to(const std::string& name, const DirHandle& to_dir, const std::string& to_name) const {
  // RENAME_NOREPLACE makes renameat2 fail with EEXIST when to_name exists, where plain rename
  // would replace it; a file system without the flag gives EINVAL.
  if (retry_eintr([&] { return ::renameat2(m_fd, name.c_str(), to_dir.m_fd, to_name.c_str(), RENAME_NOREPLACE); }) !=
      0) {
    return last_error();
  }
  return {};
}

std::error_code DirHandle::remove(const std::string& name) const {
  // ENOENT counts as success, as in remove_file.
  if (retry_eintr([&] { return ::unlinkat(m_fd, name.c_str(), 0); }) != 0 && errno != ENOENT) {
    return last_error();
  }
  return {};
}

std::error_code DirHandle::sync() const {
  if (retry_eintr([&] { return ::fsync(m_fd); }) != 0) {
    return last_error();
  }
  return {};
}

Result<FileInfo> DirHandle::file_info(const std::string& relative) const {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW gives lstat behaviour for the final component only; links earlier in
  // relative are followed.
  if (retry_eintr([&] { return ::fstatat(m_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno == ENOENT) {
      return FileInfo{};
    }
    return last_error();
  }
  return info_of(st);
}

Result<std::string> DirHandle::read_small_file(const std::string& relative) const {
  return read_whole_at(m_fd, relative, true);
}

Result<std::vector<DirEntry>> DirHandle::list_entries(const std::string& relative) const {
  return list_dir_entries_at(m_fd, relative);
}

} // namespace vell::os
