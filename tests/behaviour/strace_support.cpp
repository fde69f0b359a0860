/*
 * Runs vell under strace and turns the trace into data a fault case can check. Strace::run writes
 * each run's trace to its own numbered file under the scratch directory, bounds the run in time
 * and kills its whole process group if the bound passes, then parses and deletes the file.
 * parse_trace keeps only the first process's calls and resolves each call's descriptor and path
 * arguments into "<PATH>" entries; occurrences_of then turns a path fragment into the numbers that
 * strace's inject=...:when= counts. inject finds the call strace marked as injected, or for a
 * kill, the call at the chosen occurrence. The rest is what fault cases check and how they reset
 * state: which calls are file-system calls, writes to stderr, stored message bodies, and copying a
 * state root, which save_root and restore_root in StraceTest rely on.
 */
#include "strace_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace vell_behaviour {
namespace {

using Clock = std::chrono::steady_clock;

// Only lowercase letters, digits and '_' pass, so lines such as "--- SIGTERM", "+++ exited" and
// "<... read resumed>" are never taken for calls; an empty name also fails.
bool is_syscall_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Whether strace can trace at all here (ptrace may be forbidden in a
// container); the answer, or why not, is worked out once per process.
std::string strace_problem(const std::string& program) {
  // Built once per process by the first call, whatever `program` later calls pass; a later caller
  // gets the cached answer. An empty string means strace traced /bin/true successfully.
  static const std::string problem = [&program] {
    vell_test::SpawnOptions opts;
    opts.program = program;
    opts.args = {"-f", "-qq", "-o", "/dev/null", "--", "/bin/true"};
    std::string error;
    auto result = vell_test::run_to_completion(opts, std::nullopt, error, k_liveness);
    if (!result) {
      return "cannot run " + program + ": " + error;
    }
    if (!result->status.success()) {
      return program + " cannot trace a program here (" + result->status.describe() + "): " + result->err;
    }
    return std::string();
  }();
  return problem;
}

// Calls whose string arguments are paths (for the rest, such as write, a
// string is data).
bool takes_paths(std::string_view name) {
  // Quoted strings are read as paths only for these names; the lookup is a linear scan.
  static const std::vector<std::string_view> k_names = {
      "open",      "openat",   "creat",     "stat",  "lstat",    "newfstatat", "statx",      "access",
      "faccessat", "mkdir",    "mkdirat",   "rmdir", "unlink",   "unlinkat",   "link",       "linkat",
      "rename",    "renameat", "renameat2", "chmod", "fchmodat", "readlink",   "readlinkat", "inotify_add_watch",
      "truncate"};
  return std::find(k_names.begin(), k_names.end(), name) != k_names.end();
}

// Reads a strace string literal starting at text[pos] == '"'; advances pos
// past it. Escapes are kept as written: state-root paths need none.
std::string quoted_at(std::string_view text, std::size_t& pos) {
  std::string value;
  // A backslash and the character after it are both copied, so an escaped quote does not end the
  // literal: for the text "a\"b", value is a\"b. An unterminated literal leaves pos one past the
  // end, which ends the caller's loop.
  for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
    if (text[pos] == '\\' && pos + 1 < text.size()) {
      value += text[pos++];
    }
    value += text[pos];
  }
  ++pos;
  return value;
}

// `dir` holds the most recent descriptor path still waiting for a path argument. flush records it
// as a path of its own when nothing takes it. For openat(AT_FDCWD</home/u>, "r/x", ...) the entry
// is "</home/u/r/x>", not two separate entries.
void add_paths(const std::string& name, std::string_view text, std::vector<std::string>& paths) {
  // A descriptor right before a path argument is the directory the path is
  // relative to (AT_FDCWD</cwd> included), not a path the call works on.
  std::string dir;
  const auto flush = [&] {
    if (!dir.empty()) {
      paths.push_back("<" + dir + ">");
      dir.clear();
    }
  };
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '"') {
      std::string value = quoted_at(text, pos);
      if (!takes_paths(name)) {
        flush();
        continue;
      }
      // When both the string and the descriptor are empty, nothing is recorded.
      if (value.empty()) {
        value = dir; // AT_EMPTY_PATH: the descriptor itself
      } else if (value[0] != '/' && !dir.empty()) {
        value = dir + "/" + value;
      }
      dir.clear();
      if (!value.empty()) {
        paths.push_back("<" + value + ">");
      }
      continue;
    }
    // Only '<' followed by '/' is read as a descriptor path, so "1<pipe:[123]>" adds nothing. A
    // '<' with no closing '>' stops the scan.
    if (text[pos] == '<' && pos + 1 < text.size() && text[pos + 1] == '/') {
      auto end = text.find('>', pos);
      if (end == std::string_view::npos) {
        break;
      }
      flush();
      dir = std::string(text.substr(pos + 1, end - pos - 1));
      pos = end + 1;
      continue;
    }
    ++pos;
  }
  // Records a descriptor that comes last, as in close(3</x>) or the result "3</r/x>" of an open.
  flush();
}

} // namespace

// A plain substring test. Because every path is wrapped in <>, a fragment ending in '>' can only
// match at the end of a path.
bool Syscall::touches(std::string_view fragment) const {
  return std::any_of(paths.begin(), paths.end(),
                     [fragment](const std::string& path) { return path.find(fragment) != std::string::npos; });
}

std::string Syscall::brief() const {
  if (!paths.empty()) {
    return name + " " + paths.front();
  }
  // A descriptor without a path ("1<pipe:[123]>"), or the first argument.
  auto end = args.find(", ");
  // When the arguments contain no ", ", end is npos and min cuts the first argument to 40
  // characters.
  return name + " " + args.substr(0, std::min<std::size_t>(end, 40));
}

std::string Injection::describe() const {
  return syscall + " #" + std::to_string(occurrence) + (and_later ? "+" : "") + " " + error;
}

std::string TracedRun::describe() const {
  return output ? output->status.describe() : failure;
}

// Empty PATH entries are skipped, and "/usr/bin:/bin" is searched when PATH is unset. The first
// executable strace found wins.
std::string find_strace() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) {
      continue;
    }
    std::string candidate = dir + "/strace";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// The first line that parses as a call fixes first_pid, and lines from any other pid are skipped.
// This keeps calls from children that -f also traced out of the list.
std::vector<Syscall> parse_trace(const std::string& text) {
  std::vector<Syscall> calls;
  std::string first_pid;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t pos = 0;
    // The leading digits are the pid; a line without them gets the pid "".
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) {
      ++pos;
    }
    std::string pid = line.substr(0, pos);
    while (pos < line.size() && line[pos] == ' ') {
      ++pos;
    }
    std::string_view rest = std::string_view(line).substr(pos);
    auto open = rest.find('(');
    if (open == std::string_view::npos || !is_syscall_name(rest.substr(0, open))) {
      continue; // "--- SIGTERM ...", "+++ exited ...", "<... read resumed>"
    }
    if (first_pid.empty()) {
      first_pid = pid;
    } else if (pid != first_pid) {
      continue;
    }
    Syscall call;
    call.name = rest.substr(0, open);
    // strace pads short calls to a column: "close(3</x>)    = 0".
    auto equals = rest.rfind(" = ");
    // The last " = " marks the result, and find_last_not_of steps back over padding to the ')'.
    // For "close(3</x>)    = 0", args is "3</x>" and result is "0".
    auto close = equals == std::string_view::npos ? equals : rest.find_last_not_of(' ', equals);
    auto unfinished = rest.find(" <unfinished ...>");
    if (close != std::string_view::npos && close > open && rest[close] == ')') {
      call.args = rest.substr(open + 1, close - open - 1);
      call.result = rest.substr(equals + 3);
    } else {
      // A call that never returned, or whose line is cut short, keeps everything up to "
      // <unfinished ...>" or the end of the line as args, with result "?".
      auto end = unfinished != std::string_view::npos ? unfinished : rest.size();
      call.args = rest.substr(open + 1, end - open - 1);
      call.result = "?";
    }
    // The result is scanned as well, so the path that a successful open returned is listed.
    add_paths(call.name, call.args, call.paths);
    add_paths(call.name, call.result, call.paths);
    calls.push_back(std::move(call));
  }
  return calls;
}

// Every call named `name` is counted, including those not touching the fragment, because strace's
// when= counts that way. For openat calls on A, inbox/x and inbox/y, searching "/inbox/" gives {2,
// 3}.
std::vector<int> occurrences_of(const std::vector<Syscall>& calls, std::string_view name, std::string_view fragment) {
  std::vector<int> found;
  int occurrence = 0;
  for (const auto& call : calls) {
    if (call.name != name) {
      continue;
    }
    ++occurrence;
    if (call.touches(fragment)) {
      found.push_back(occurrence);
    }
  }
  return found;
}

std::optional<int> occurrence_of(const std::vector<Syscall>& calls, std::string_view name, std::string_view fragment,
                                 int nth) {
  auto found = occurrences_of(calls, name, fragment);
  // nth below 1, or fewer matches than nth, gives nullopt; otherwise nth 2 of {2, 3} returns 3.
  if (nth < 1 || found.size() < static_cast<std::size_t>(nth)) {
    return std::nullopt;
  }
  return found[static_cast<std::size_t>(nth - 1)];
}

// ---------------------------------------------------------------------------
// Strace

Strace::Strace(std::string program, fs::path scratch) : m_program(std::move(program)), m_scratch(std::move(scratch)) {}

TracedRun Strace::run(const vell_test::SpawnOptions& vell, const std::optional<std::string>& input,
                      std::vector<std::string> strace_args, std::chrono::milliseconds limit) const {
  TracedRun result;
  // The atomic counter lets this const method give each run its own file name: trace-1.txt,
  // trace-2.txt, and so on.
  fs::path trace_file = m_scratch / ("trace-" + std::to_string(++m_runs) + ".txt");
  vell_test::SpawnOptions opts = vell; // its environment reaches vell through strace
  opts.program = m_program;
  // -f follows children, -qq silences strace's own messages, and -y writes each descriptor's path;
  // the caller's extra options come before "--".
  opts.args = {"-f", "-qq", "-y", "-o", trace_file.string()};
  opts.args.insert(opts.args.end(), strace_args.begin(), strace_args.end());
  opts.args.push_back("--");
  opts.args.push_back(vell.program);
  opts.args.insert(opts.args.end(), vell.args.begin(), vell.args.end());
  // strace's pid becomes the group id, so kill(-group) below reaches strace and every process it
  // traced.
  opts.new_process_group = true;

  auto start = Clock::now();
  std::string error;
  auto child = vell_test::ChildProcess::spawn(opts, error);
  if (!child) {
    result.failure = "cannot start strace: " + error;
    return result;
  }
  const int group = child->pid();
  // With no input, stdin is closed at once so vell reads end of file instead of waiting.
  if (input) {
    child->feed_stdin(*input);
  } else {
    child->close_stdin();
  }
  result.output = child->wait_with_output(error, limit);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (!result.output) {
    // strace itself was killed; the vell it traced was detached and may run on.
    ::kill(-group, SIGKILL);
    result.failure = "vell " + error;
  }
  // The trace is parsed even after a failure, and a missing file gives no calls. The file is
  // removed either way, and a failed removal is ignored.
  result.calls = parse_trace(read_file(trace_file).value_or(""));
  std::error_code ignored;
  fs::remove(trace_file, ignored);
  return result;
}

TracedRun Strace::trace(const vell_test::SpawnOptions& vell, const std::optional<std::string>& input,
                        std::chrono::milliseconds limit) const {
  return run(vell, input, {}, limit);
}

TracedRun Strace::inject(const vell_test::SpawnOptions& vell, const std::optional<std::string>& input,
                         const Injection& injection, std::chrono::milliseconds limit) const {
  // For occurrence 2 with and_later set, the options are "-e trace=getdents64 -e
  // inject=getdents64:error=EIO:when=2+", so calls lists only getdents64 calls.
  std::string action = injection.kills() ? "signal=KILL" : "error=" + injection.error;
  std::string when = std::to_string(injection.occurrence) + (injection.and_later ? "+" : "");
  auto result =
      run(vell, input,
          {"-e", "trace=" + injection.syscall, "-e", "inject=" + injection.syscall + ":" + action + ":when=" + when},
          limit);
  // The first call whose result strace marked "(INJECTED)" is the hit.
  auto injected = std::find_if(result.calls.begin(), result.calls.end(),
                               [](const Syscall& call) { return call.result.find("(INJECTED)") != std::string::npos; });
  if (injected != result.calls.end()) {
    result.hit = *injected;
  } else if (injection.kills() && result.killed() &&
             result.calls.size() >= static_cast<std::size_t>(injection.occurrence)) {
    // A call that kills never returns, so strace marks nothing.
    result.hit = result.calls[static_cast<std::size_t>(injection.occurrence - 1)];
  }
  return result;
}

// ---------------------------------------------------------------------------
// What a fault case looks at

bool is_file_system_call(std::string_view name) {
  // Checked by a linear scan; only names in this list count.
  static const std::vector<std::string_view> k_names = {"open",
                                                        "openat",
                                                        "openat2",
                                                        "creat",
                                                        "stat",
                                                        "lstat",
                                                        "fstat",
                                                        "newfstatat",
                                                        "statx",
                                                        "getdents64",
                                                        "read",
                                                        "pread64",
                                                        "readv",
                                                        "write",
                                                        "pwrite64",
                                                        "writev",
                                                        "close",
                                                        "mkdir",
                                                        "mkdirat",
                                                        "link",
                                                        "linkat",
                                                        "rename",
                                                        "renameat",
                                                        "renameat2",
                                                        "unlink",
                                                        "unlinkat",
                                                        "rmdir",
                                                        "fsync",
                                                        "fdatasync",
                                                        "ftruncate",
                                                        "truncate",
                                                        "flock",
                                                        "fchmod",
                                                        "chmod",
                                                        "fchmodat",
                                                        "inotify_init1",
                                                        "inotify_add_watch"};
  return std::find(k_names.begin(), k_names.end(), name) != k_names.end();
}

bool writes_to_stderr(const Syscall& call) {
  // rfind at 0 is a prefix test. Under -y, descriptor 2 is written "2<...>", and otherwise "2,".
  return (call.name == "write" || call.name == "writev") &&
         (call.args.rfind("2<", 0) == 0 || call.args.rfind("2,", 0) == 0);
}

// Any error stops the walk quietly, and what was gathered so far is returned. The order follows
// the directory walk, so callers count bodies instead of comparing order.
std::vector<std::string> stored_bodies(const fs::path& root) {
  std::vector<std::string> bodies;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) {
      continue;
    }
    auto relative = fs::relative(it->path(), root, ec);
    // A file is kept when its first component is "orphaned" or any directory above it is "inbox":
    // both "P/inbox/m" and "orphaned/a/b" are kept.
    bool kept = relative.begin() != relative.end() && *relative.begin() == "orphaned";
    for (const auto& part : relative.parent_path()) {
      kept = kept || part == "inbox";
    }
    if (kept) {
      if (auto body = read_file(it->path())) {
        bodies.push_back(std::move(*body));
      }
    }
  }
  return bodies;
}

// Only direct entries are read, not subdirectories. They are sorted by path, so bodies come in
// name order. A missing directory gives an empty list, and unreadable files are skipped.
std::vector<std::string> bodies_in(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> bodies;
  for (const auto& file : files) {
    if (auto body = read_file(file)) {
      bodies.push_back(std::move(*body));
    }
  }
  return bodies;
}

std::size_t count_of(const std::vector<std::string>& bodies, const std::string& body) {
  return static_cast<std::size_t>(std::count(bodies.begin(), bodies.end(), body));
}

testing::AssertionResult copy_root(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Symlinks are copied as links, not followed.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    return testing::AssertionFailure() << "cannot copy " << from << " to " << to << ": " << ec.message();
  }
  // The root's own mode is what vell checks; copy() creates it from the umask.
  fs::permissions(to, fs::status(from).permissions(), ec);
  if (ec) {
    return testing::AssertionFailure() << "cannot set the mode of " << to << ": " << ec.message();
  }
  return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// StraceTest

void StraceTest::SetUp() {
#ifdef VELL_SANITIZED
  // Skips before any setup, so sanitized builds never look for strace.
  GTEST_SKIP() << "strace cases count vell's system calls; the sanitizer runtime makes calls of its own";
#endif
  VellTest::SetUp();
  // Stops here if the base fixture already failed, so no strace checks run on a broken home.
  if (HasFatalFailure()) {
    return;
  }
  std::string program = find_strace();
  // A missing strace is a failure, not a skip, so the cases cannot pass unrun.
  ASSERT_FALSE(program.empty()) << "strace is not on PATH; run scripts/bootstrap to install it";
  auto problem = strace_problem(program);
  ASSERT_TRUE(problem.empty()) << problem;
  fs::path scratch = home() / "traces";
  std::error_code ec;
  // create_directory reports no error when the directory already exists.
  fs::create_directory(scratch, ec);
  ASSERT_FALSE(ec) << "cannot create " << scratch << ": " << ec.message();
  m_strace = std::make_unique<Strace>(program, scratch);
}

TracedRun StraceTest::trace_vell(std::vector<std::string> args, const std::optional<std::string>& input, const Env& env,
                                 std::chrono::milliseconds limit) const {
  return m_strace->trace(options(VELL_EXE, std::move(args), env), input, limit);
}

TracedRun StraceTest::inject_vell(const Injection& injection, std::vector<std::string> args,
                                  const std::optional<std::string>& input, const Env& env,
                                  std::chrono::milliseconds limit) const {
  return m_strace->inject(options(VELL_EXE, std::move(args), env), input, injection, limit);
}

void StraceTest::save_root() {
  fs::path saved = home() / "saved-state";
  std::error_code ec;
  // copy_root needs a target that does not exist, so any earlier copy is removed first.
  fs::remove_all(saved, ec);
  ASSERT_TRUE(copy_root(root(), saved));
}

void StraceTest::restore_root() {
  std::error_code ec;
  // The current root is removed first, since copy_root will not copy over an existing tree. Needs
  // save_root to have run before.
  fs::remove_all(root(), ec);
  ASSERT_FALSE(ec) << "cannot remove " << root() << ": " << ec.message();
  ASSERT_TRUE(copy_root(home() / "saved-state", root()));
}

} // namespace vell_behaviour
