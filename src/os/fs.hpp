// File-system primitives: whole-file reads, exclusive and atomic writes,
// no-replace links, directory listing. Paths are plain strings; nothing here
// follows a symbolic link where that would let a replaced directory redirect
// a write (O_NOFOLLOW on the final component).
#pragma once

#include "os/result.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::os {

enum class FileKind { missing, regular, directory, symlink, other };

struct FileInfo {
  FileKind kind = FileKind::missing;
  std::uint32_t mode = 0;    // permission bits
  std::uint32_t owner = 0;   // uid
  std::int64_t mtime_s = 0;  // modification time, seconds since the epoch
  std::int64_t mtime_ns = 0; // and its nanoseconds
  std::int64_t ctime_s = 0;  // when its inode last changed (a link made or removed)
  std::uint64_t inode = 0;
  std::uint64_t device = 0; // st_dev: with the inode, which file it is
  std::uint64_t size = 0;
  std::uint64_t links = 0; // hard links to the file
};

// lstat(2). Only ENOENT means missing (kind == missing); every other failure,
// ENOTDIR and EACCES included, is returned as the error: a path that could
// not be looked at is never reported as absent.
Result<FileInfo> file_info(const std::string& path);

// Whether anything is at `path` (no link followed): false only for ENOENT.
Result<bool> exists(const std::string& path);

// Whether `path` is a directory (a symlink to one is not): false for ENOENT
// and for any other kind of entry; the error when lstat fails otherwise.
Result<bool> is_directory(const std::string& path);

// Writes all of `data` to an open descriptor (EINTR retried, short writes resumed).
std::error_code write_all_fd(int fd, std::string_view data);

// Reads a whole regular file. ENOENT when missing.
Result<std::string> read_file(const std::string& path);

// The first `limit` bytes of a regular file (all of a shorter one), without
// following a link. ENOENT when missing.
Result<std::string> read_file_head(const std::string& path, std::size_t limit);

// Reads a regular file from its end towards its start, `piece` bytes at a
// time (the first piece read may be shorter), without following a link:
// `visit` gets each piece and whether it starts at the file's start, and
// returns false to stop. Reads the size the file had when opened, and
// ends early when it is cut shorter meanwhile. ENOENT when missing.
std::error_code read_file_backwards(const std::string& path, std::size_t piece,
                                    const std::function<bool(std::string_view, bool at_start)>& visit);

// As read_file, for a small regular file or a /proc entry read in one go:
// a read that returns less than it was asked for is taken as the end, which
// spares the read that would return nothing.
Result<std::string> read_small_file(const std::string& path);

// Creates one directory with `mode` (then chmod to exactly `mode`, so the
// umask cannot widen or narrow it). EEXIST is success when a directory is there.
std::error_code make_dir(const std::string& path, std::uint32_t mode = 0700);

// Creates one new directory; EEXIST when anything is already there.
std::error_code make_new_dir(const std::string& path, std::uint32_t mode = 0700);

// Creates a directory and its missing parents, each with `mode`.
std::error_code make_dirs(const std::string& path, std::uint32_t mode = 0700);

// Creates `path` exclusively (O_EXCL, mode 0600) and writes `data`,
// checking every write and the close. With `sync`, fsyncs the file.
// On failure the partial file is removed.
std::error_code write_new_file(const std::string& path, std::string_view data, bool sync);

// Replaces `path` atomically: writes a temporary file in the same directory,
// then renames it over `path`. Readers see the old or the new content, never
// a mix. With `sync`, fsyncs the file and then the directory.
std::error_code write_file_atomic(const std::string& path, std::string_view data, bool sync = false);

// Writes an empty file (creating or truncating it).
std::error_code touch(const std::string& path);

// link(2): makes `to` a new name for `from`, never replacing an existing
// `to` (EEXIST instead).
std::error_code link_noreplace(const std::string& from, const std::string& to);

// rename(2) within one file system.
std::error_code rename_path(const std::string& from, const std::string& to);

// unlink(2); a missing file is success.
std::error_code remove_file(const std::string& path);

// Removes a directory tree (no link is followed); a missing tree is success.
std::error_code remove_tree(const std::string& path);

// rmdir(2): removes an empty directory. Every failure is returned as it is,
// ENOENT and ENOTEMPTY included, for the caller to judge.
std::error_code remove_dir(const std::string& path);

// What the listing says an entry is, when the file system tells (d_type);
// `unknown` means ask lstat.
enum class EntryKind { directory, other, unknown };

struct DirEntry {
  std::string name;
  EntryKind kind;
};

// Calls `visit` with each name in a directory (without "." and ".."), in no
// particular order, without collecting them. ENOENT when missing; any error
// of the listing itself is returned, never taken for the end of it.
std::error_code for_each_name(const std::string& path, const std::function<void(std::string_view)>& visit);
std::error_code for_each_entry(const std::string& path, const std::function<void(std::string_view, EntryKind)>& visit);

// Names in a directory, without "." and "..", unsorted. ENOENT when missing.
Result<std::vector<std::string>> list_dir(const std::string& path);

// As list_dir, with the kind of each entry.
Result<std::vector<DirEntry>> list_dir_entries(const std::string& path);

// fsync of a directory, making entries created in it durable.
std::error_code sync_dir(const std::string& path);

// fsync of the file at `path` (no link followed), making what was written
// to it durable.
std::error_code sync_file(const std::string& path);

// The process's working directory, or "" when it cannot be had.
std::string current_dir();

// realpath(3): `path` with every symbolic link, "." and ".." resolved. The
// error (ENOENT when a part is missing) otherwise.
Result<std::string> real_path(const std::string& path);

// `path` made absolute against the working directory (not resolved: links
// and ".." stay as they are); the error when the working directory cannot
// be had.
Result<std::string> absolute_path(const std::string& path);

// Joins path pieces with '/'.
std::string join(std::string_view a, std::string_view b);

// Reads everything from an open descriptor, from offset 0.
Result<std::string> read_fd(int fd);

// fstat(2) of an open descriptor.
Result<FileInfo> fd_info(int fd);

// Replaces the contents of an open file in place (pwrite at 0, then truncate).
// Only for small files guarded by a lock, such as counters.
std::error_code replace_fd_contents(int fd, std::string_view data, bool sync);

// An open directory whose final path component was not a symbolic link when
// opened. Names created through it land in that very directory, even if the
// path is replaced by a link afterwards.
class DirHandle {
public:
  // Opens `path` (O_DIRECTORY | O_NOFOLLOW); ELOOP or ENOTDIR for a link or file.
  static Result<DirHandle> open(const std::string& path);
  DirHandle(DirHandle&& other) noexcept;
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();

  // Creates `name` exclusively (0600) with `data`, as write_new_file does.
  std::error_code write_new(const std::string& name, std::string_view data, bool sync) const;

  // Makes `to_dir/to_name` a new name for `name`, never replacing (EEXIST).
  std::error_code link_to(const std::string& name, const DirHandle& to_dir, const std::string& to_name) const;

  // Moves `name` to `to_dir/to_name` in one step, never replacing (EEXIST):
  // either the old name or the new one exists, whatever happens.
  std::error_code move_to(const std::string& name, const DirHandle& to_dir, const std::string& to_name) const;

  // Removes `name`; a missing name is success.
  std::error_code remove(const std::string& name) const;

  std::error_code sync() const;

  // lstat of a path below the directory, as file_info(). A reader that looks
  // at many files below one directory saves through it the walk of the path
  // from / to it, most of the cost of a look in a deep state root.
  Result<FileInfo> file_info(const std::string& relative) const;

  // A small file below the directory, as read_small_file().
  Result<std::string> read_small_file(const std::string& relative) const;

  // The entries of a directory below it, as list_dir_entries().
  Result<std::vector<DirEntry>> list_entries(const std::string& relative) const;

private:
  explicit DirHandle(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

} // namespace vell::os
