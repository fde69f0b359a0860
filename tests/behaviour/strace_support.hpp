// Fault injection for the behaviour cases: vell runs under strace (Debian's,
// found on PATH), which can list the system calls of a clean run and fail one
// chosen call of another run, so a case can show what vell makes of a
// transient I/O error, an interrupted call or a crash at exactly that point.
//
// The vell binary is static, so no library can be slipped under it; strace
// works on any binary. Every run is bounded in time and leaves nothing
// running: strace leads a process group of its own, and a run that outlives
// its bound is killed with its whole group (a tracee whose tracer dies is
// detached, not killed).
#pragma once

#include "behaviour_support.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell_behaviour {

// One system call as `strace -y` shows it: descriptor arguments carry their
// paths, as in `getdents64(3</r/vellery/P/inbox>, ...)`.
struct Syscall {
  std::string name;   // "openat"
  std::string args;   // the text between the parentheses
  std::string result; // "3</r/x>", "-1 EIO (Input/output error) (INJECTED)", "?" when it never returned
  // The paths it names, each written "<PATH>" as strace writes a descriptor's:
  // every descriptor's, each path argument (resolved against the descriptor
  // before it in `*at` calls), and the path a successful open returned.
  std::vector<std::string> paths;

  // True when one of `paths` holds `fragment`. A fragment ending in '>'
  // matches only paths ending there: "/inbox>" is an inbox itself, "/inbox/"
  // a message in it.
  bool touches(std::string_view fragment) const;
  // "openat </r/vellery/P/inbox>", the first path standing for all;
  // "write 1<pipe:[123]>" for a descriptor without one.
  std::string brief() const;
};

// One call to fail: the `occurrence`-th call of `syscall` in the vell process
// (counted from 1, as strace counts), or that one and every later one.
struct Injection {
  std::string syscall;
  int occurrence = 1;
  bool and_later = false;
  std::string error; // an errno name such as "EIO" or "EINTR", or "KILL" for SIGKILL

  bool kills() const { return error == "KILL"; }
  // "getdents64 #2 EIO", "getdents64 #2+ EIO".
  std::string describe() const;
};

struct TracedRun {
  // How vell ended and what it printed; nullopt when it could not be run or
  // did not end within the bound (then `failure` says which).
  std::optional<vell_test::Output> output;
  std::string failure;
  // A clean run: every call of the vell process, in order. An injected run:
  // only the calls of the injected system call.
  std::vector<Syscall> calls;
  // An injected run: the call that was failed, or nullopt when vell never
  // made that many calls of it.
  std::optional<Syscall> hit;
  std::chrono::milliseconds elapsed{0};

  bool killed() const { return output && output->status.signal != 0; }
  // "exit code 3", "killed by signal 9 (SIGKILL)", or the failure.
  std::string describe() const;
};

// strace's absolute path from PATH, or "" when there is none.
std::string find_strace();

// Splits the text of `strace -f -o FILE` into calls, keeping only those of
// the first process (the one started), whose calls strace's injection counts.
// Signal and exit lines are left out.
std::vector<Syscall> parse_trace(const std::string& text);

// The occurrence number of the `nth` call named `name` that touches
// `fragment`, counted among all calls named `name` (the number strace's
// injection takes); nullopt when there are fewer than `nth` such calls.
std::optional<int> occurrence_of(const std::vector<Syscall>& calls, std::string_view name, std::string_view fragment,
                                 int nth = 1);

// Every such occurrence number, in order.
std::vector<int> occurrences_of(const std::vector<Syscall>& calls, std::string_view name, std::string_view fragment);

class Strace {
public:
  // `program` is strace's path; trace files are written to `scratch`, an
  // existing directory, and removed once read.
  Strace(std::string program, fs::path scratch);

  // Runs `vell` (its program, arguments, environment and working directory)
  // under strace with `input` on its standard input (closed at once without)
  // and returns every system call it made.
  TracedRun trace(const vell_test::SpawnOptions& vell, const std::optional<std::string>& input,
                  std::chrono::milliseconds limit) const;

  // Runs it with one injection and returns how it ended and which call was hit.
  TracedRun inject(const vell_test::SpawnOptions& vell, const std::optional<std::string>& input,
                   const Injection& injection, std::chrono::milliseconds limit) const;

private:
  TracedRun run(const vell_test::SpawnOptions& vell, const std::optional<std::string>& input,
                std::vector<std::string> strace_args, std::chrono::milliseconds limit) const;

  std::string m_program;
  fs::path m_scratch;
  mutable std::atomic<int> m_runs{0};
};

// The system calls that work on files, directories, locks and watches: the
// ones a fault case fails.
bool is_file_system_call(std::string_view name);

// A write to standard error: failing the error line itself proves nothing.
bool writes_to_stderr(const Syscall& call);

// The contents of every message file under `root`: files in any inbox/ and
// anything kept under orphaned/. A message in neither place is lost.
std::vector<std::string> stored_bodies(const fs::path& root);

// The contents of the files directly in `dir` (an inbox), by name order.
std::vector<std::string> bodies_in(const fs::path& dir);

// How many of `bodies` equal `body`.
std::size_t count_of(const std::vector<std::string>& bodies, const std::string& body);

// Copies a state root (modes included) to `to`, which must not exist.
testing::AssertionResult copy_root(const fs::path& from, const fs::path& to);

// The fixture of the strace cases. It fails when strace is missing (the
// cases must not pass by being skipped) and skips in sanitizer builds, whose
// runtime makes system calls of its own and so moves every count.
class StraceTest : public VellTest {
protected:
  void SetUp() override;

  const Strace& strace() const { return *m_strace; }

  // `vell ARGS` in this case's home, as vell() runs it, under strace.
  TracedRun trace_vell(std::vector<std::string> args, const std::optional<std::string>& input = std::nullopt,
                       const Env& env = {}, std::chrono::milliseconds limit = k_liveness) const;
  TracedRun inject_vell(const Injection& injection, std::vector<std::string> args,
                        const std::optional<std::string>& input = std::nullopt, const Env& env = {},
                        std::chrono::milliseconds limit = k_liveness) const;

  // Keeps a copy of the state root, and puts it back in place of whatever a
  // run left, so that every injected run starts from the same state.
  void save_root();
  void restore_root();

private:
  std::unique_ptr<Strace> m_strace;
};

} // namespace vell_behaviour
