/*
 * Supports behaviour tests that run the vell executable as a child process. Each test gets a fresh
 * temporary HOME, and options builds every child's environment around it. Commands run to
 * completion, while Listener wraps a long-running vell poll whose stdout is read piece by piece
 * and whose stderr goes to a file. File helpers read, write and fingerprint directory trees for
 * before/after comparisons. parse_one_line_messages splits poll output into body and sender using
 * the reply line that handed_out appends. Waits are bounded by deadlines.
 */
#include "behaviour_support.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace vell_behaviour {
namespace {

using Clock = std::chrono::steady_clock;

// handed_out writes this prefix before the sender, and both parse_one_line_messages and
// read_messages look for it.
constexpr const char* k_reply_prefix = "__REPLY_TO__:";

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The wait is never negative (which poll takes as wait forever) and is at most 60 s per poll
  // call. A past deadline polls once without waiting.
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits at most until `deadline` for `fd` to be readable; false on time-out.
bool readable(int fd, Clock::time_point deadline) {
  for (;;) {
    struct pollfd pfd {
      fd, POLLIN, 0
    };
    int n = ::poll(&pfd, 1, remaining_ms(deadline));
    // An interrupted poll is retried with the time left recomputed.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n > 0;
  }
}

const char* kind_name(fs::file_type type) {
  switch (type) {
  case fs::file_type::regular: return "file";
  case fs::file_type::directory: return "dir";
  case fs::file_type::symlink: return "symlink";
  default: return "other";
  }
}

} // namespace

std::string handed_out(const std::string& body, const std::string& sender) {
  std::string text = body;
  // The body always ends in a newline before the reply line: body "hi" from "a" gives "hi\n", then
  // the prefix line with "a".
  if (text.empty() || text.back() != '\n') {
    text += '\n';
  }
  return text + k_reply_prefix + sender + "\n";
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // libstdc++'s filebuf throws when read() fails after a good open: a
  // directory, or /proc/PID/stat of a process that ended meanwhile.
  try {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

bool write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream's state after close is false if opening, writing or closing failed.
  return static_cast<bool>(out);
}

std::string tree_snapshot(const fs::path& dir) {
  // This overload skips no entry.
  return tree_snapshot(dir, [](const std::string&) { return false; });
}

std::string tree_snapshot(const fs::path& dir, const std::function<bool(const std::string&)>& skip) {
  std::vector<std::string> lines;
  std::error_code ec;
  // A missing directory gives "(missing)" while an empty one gives "", so the two never compare
  // equal.
  if (!fs::exists(dir, ec)) {
    return "(missing)";
  }
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto& entry = *it;
    const std::string relative = fs::relative(entry.path(), dir).string();
    if (skip(relative)) {
      // A skipped directory's whole subtree is left out; a skipped file is simply omitted. Paths
      // are relative to dir.
      it.disable_recursion_pending();
      continue;
    }
    // symlink_status records links as links without following them. Only regular files get a size
    // and a content hash.
    auto status = entry.symlink_status();
    std::ostringstream line;
    line << relative << ' ' << kind_name(status.type()) << ' ' << std::oct
         << static_cast<unsigned>(status.permissions()) << std::dec
         << " mtime=" << fs::last_write_time(entry.path(), ec).time_since_epoch().count();
    if (status.type() == fs::file_type::regular) {
      auto contents = read_file(entry.path()).value_or("(unreadable)");
      line << " size=" << contents.size() << " hash=" << std::hash<std::string>{}(contents);
    }
    lines.push_back(line.str());
  }
  if (ec) {
    lines.push_back("(listing failed: " + ec.message() + ")");
  }
  // The lines are sorted, so the order of directory iteration cannot change the result.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  return text;
}

std::optional<std::uint64_t> process_start_time(int pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) {
    return std::nullopt;
  }
  // The last ')' is searched for, since the command name in parentheses may itself hold spaces or
  // ')'. The +2 skips ") ".
  auto close = text->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text->substr(close + 2));
  std::string field;
  // The text after ") " starts at field 3; the start time is field 22.
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) {
      return std::nullopt;
    }
  }
  std::uint64_t value = 0;
  auto [p, err] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (err != std::errc{}) {
    return std::nullopt;
  }
  return value;
}

// The output is read as pairs of lines: a one-line body, then its reply line. An incomplete final
// pair is left unparsed. A second line without the prefix is kept, with a sender that quotes it,
// so a test shows what it got.
std::vector<Received> parse_one_line_messages(const std::string& output) {
  std::vector<Received> messages;
  std::size_t pos = 0;
  for (;;) {
    auto body_end = output.find('\n', pos);
    if (body_end == std::string::npos) {
      break;
    }
    auto reply_end = output.find('\n', body_end + 1);
    if (reply_end == std::string::npos) {
      break;
    }
    std::string reply = output.substr(body_end + 1, reply_end - body_end - 1);
    std::string sender = reply.rfind(k_reply_prefix, 0) == 0 ? reply.substr(std::strlen(k_reply_prefix))
                                                             : "(no reply line: '" + reply + "')";
    messages.push_back({output.substr(pos, body_end - pos), sender});
    pos = reply_end + 1;
  }
  return messages;
}

// ---------------------------------------------------------------------------
// Listener

Listener::Listener(vell_test::ChildProcess child, std::string id, fs::path err_file)
    : m_child(std::move(child)), m_id(std::move(id)), m_err_file(std::move(err_file)) {
  // The child's stdout is held as a raw descriptor that this Listener closes in its destructor.
  m_out = m_child.take_stdout();
}

Listener::~Listener() {
  // The child is killed and then reaped, waiting at most k_liveness, so no process outlives the
  // test.
  m_child.kill();
  std::string ignored;
  (void)m_child.wait_with_output(ignored, k_liveness);
  if (m_out >= 0) {
    ::close(m_out);
  }
}

testing::AssertionResult Listener::wait_ready() {
  const std::string marker = "READY:" + m_id;
  auto deadline = Clock::now() + k_liveness;
  for (;;) {
    // The whole stderr file is read again every 5 ms until the marker appears, the child ends, or
    // k_liveness passes.
    if (error_text().find(marker) != std::string::npos) {
      return testing::AssertionSuccess();
    }
    std::string error;
    if (auto status = m_child.try_wait(error)) {
      return testing::AssertionFailure() << "poll " << m_id << " ended (" << status->describe() << ") before " << marker
                                         << "; stderr: " << error_text();
    }
    if (Clock::now() >= deadline) {
      return testing::AssertionFailure() << "poll " << m_id << " printed no " << marker << " within "
                                         << k_liveness.count() << " ms; stderr: " << error_text();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

testing::AssertionResult Listener::read_until(const std::function<bool(const std::string&)>& done,
                                              std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  char buf[65536];
  // done is checked on all output gathered so far, so a condition already met returns without
  // reading. At end of output, done gets one more check before the failure.
  while (!done(m_output)) {
    if (m_eof) {
      return testing::AssertionFailure() << "poll " << m_id << " closed its output; it printed " << m_output.size()
                                         << " bytes; stderr: " << error_text();
    }
    if (!readable(m_out, deadline)) {
      return testing::AssertionFailure() << "poll " << m_id << " did not print what was expected within "
                                         << limit.count() << " ms; it printed " << m_output.size()
                                         << " bytes; stderr: " << error_text();
    }
    ssize_t n = ::read(m_out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      m_eof = true;
      continue;
    }
    m_output.append(buf, static_cast<std::size_t>(n));
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult Listener::read_messages(std::size_t count, std::chrono::milliseconds limit) {
  return read_until(
      [count](const std::string& out) {
        std::size_t lines = 0;
        std::size_t pos = 0;
        // Only complete reply lines, ending in a newline, are counted.
        while ((pos = out.find(k_reply_prefix, pos)) != std::string::npos) {
          auto end = out.find('\n', pos);
          if (end == std::string::npos) {
            break;
          }
          ++lines;
          pos = end;
        }
        return lines >= count;
      },
      limit);
}

// True as soon as anything is readable within the window, end of output included. Nothing is
// consumed.
bool Listener::output_within(std::chrono::milliseconds window) {
  return readable(m_out, Clock::now() + window);
}

std::string Listener::error_text() const {
  return read_file(m_err_file).value_or("");
}

void Listener::send_signal(int signal) {
  ::kill(m_child.pid(), signal);
}

std::optional<vell_test::ExitStatus> Listener::wait_exit() {
  std::string error;
  auto result = m_child.wait_with_output(error, k_liveness);
  if (!result) {
    ADD_FAILURE() << "poll " << m_id << ": " << error << "; stderr: " << error_text();
    return std::nullopt;
  }
  // The rest of what it printed before it ended.
  (void)read_until([](const std::string&) { return false; }, std::chrono::milliseconds(2000));
  return result->status;
}

std::optional<vell_test::ExitStatus> Listener::try_exit() {
  std::string error;
  return m_child.try_wait(error);
}

// ---------------------------------------------------------------------------
// VellTest

void VellTest::SetUp() {
  std::error_code ec;
  auto base = fs::temp_directory_path(ec);
  ASSERT_FALSE(ec) << "no temporary directory: " << ec.message();
  std::string pattern = (base / "vell-behaviour-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the buffer is passed. m_home is set only
  // after it succeeds, since a failed ASSERT returns from SetUp.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern << ": " << std::strerror(errno);
  m_home = pattern;
}

void VellTest::TearDown() {
  if (!m_home.empty()) {
    std::error_code ignored;
    // Only a home that SetUp created is removed; errors are ignored.
    fs::remove_all(m_home, ignored);
  }
}

vell_test::SpawnOptions VellTest::options(const std::string& program, std::vector<std::string> args,
                                          const Env& env) const {
  vell_test::SpawnOptions opts;
  opts.program = program;
  opts.args = std::move(args);
  // HOME and USERPROFILE both point at the test's home, and QRD_HOME at root(). The caller's
  // entries are appended after these.
  opts.set_env = {{"HOME", m_home.string()}, {"USERPROFILE", m_home.string()}, {"QRD_HOME", root().string()}};
  for (const auto& entry : env) {
    opts.set_env.push_back(entry);
  }
  // Each of these variables is removed from the child's environment unless the caller sets it.
  for (const char* name : {"VELL_SESSION_ID", "VELL_PARENT_ID", "VELL_DURABLE"}) {
    bool set = std::any_of(env.begin(), env.end(), [name](const auto& entry) { return entry.first == name; });
    if (!set) {
      opts.remove_env.emplace_back(name);
    }
  }
  return opts;
}

vell_test::Output VellTest::vell(std::vector<std::string> args, const std::optional<std::string>& input, const Env& env,
                                 const fs::path& cwd) const {
  std::string command = "vell";
  for (const auto& arg : args) {
    // This text is used only in failure messages.
    command += " '" + arg + "'";
  }
  auto opts = options(VELL_EXE, std::move(args), env);
  opts.working_dir = cwd.string();
  std::string error;
  auto result = vell_test::run_to_completion(opts, input, error, k_liveness);
  if (!result) {
    ADD_FAILURE() << command << ": " << error;
    // On failure, a test failure is recorded and an Output with code -1 and empty streams is
    // returned, so callers can go on.
    return vell_test::Output{vell_test::ExitStatus{-1, 0}, "", ""};
  }
  return *result;
}

vell_test::Output VellTest::vell_through_shell(const std::string& script, std::vector<std::string> args,
                                               const std::optional<std::string>& input,
                                               std::chrono::milliseconds limit) const {
  // With sh -c, the word after the script becomes $0, so VELL_EXE is $0 and the args become $1
  // onward.
  std::vector<std::string> sh_args = {"-c", script, VELL_EXE};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  std::string error;
  auto result = vell_test::run_to_completion(options("/bin/sh", std::move(sh_args)), input, error, limit);
  if (!result) {
    ADD_FAILURE() << "sh -c '" << script << "': " << error;
    return vell_test::Output{vell_test::ExitStatus{-1, 0}, "", ""};
  }
  return *result;
}

std::unique_ptr<Listener> VellTest::start_poll(const std::string& id, std::vector<std::string> extra, const Env& env) {
  // Each listener gets its own stderr file, numbered by m_poll_count.
  fs::path err_file = m_home / ("poll-" + std::to_string(++m_poll_count) + ".err");
  // The shell only sets up the redirection and becomes vell (same pid).
  std::vector<std::string> args = {
      "-c", "err=$1; shift; exec \"$@\" 2>\"$err\"", "sh", err_file.string(), VELL_EXE, "poll", id};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string error;
  auto child = vell_test::ChildProcess::spawn(options("/bin/sh", std::move(args), env), error);
  if (!child) {
    ADD_FAILURE() << "cannot start poll " << id << ": " << error;
    return nullptr;
  }
  // stdin is closed, so poll reads end of input on it.
  child->close_stdin();
  return std::make_unique<Listener>(std::move(*child), id, err_file);
}

std::unique_ptr<Listener> VellTest::start_ready_poll(const std::string& id, std::vector<std::string> extra,
                                                     const Env& env) {
  auto listener = start_poll(id, std::move(extra), env);
  if (!listener) {
    return nullptr;
  }
  auto ready = listener->wait_ready();
  if (!ready) {
    ADD_FAILURE() << ready.message();
    return nullptr;
  }
  return listener;
}

testing::AssertionResult VellTest::setup(const std::string& id, const Env& env) const {
  return setup_in({}, id, env);
}

testing::AssertionResult VellTest::setup_in(const fs::path& dir, const std::string& id, const Env& env) const {
  auto result = vell({"setup", id}, std::nullopt, env, dir);
  if (!result.status.success()) {
    return testing::AssertionFailure() << "vell setup " << id << " in " << (dir.empty() ? "." : dir.string()) << ": "
                                       << result.status.describe() << "; " << result.err;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult VellTest::deliver(const std::string& target, const std::string& sender,
                                           const std::string& body) const {
  auto result = vell({"deliver", target, sender}, body);
  if (!result.status.success()) {
    return testing::AssertionFailure() << "vell deliver " << target << " " << sender << ": " << result.status.describe()
                                       << "; " << result.err;
  }
  return testing::AssertionSuccess();
}

std::vector<std::string> VellTest::names_in(const fs::path& dir) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

testing::AssertionResult VellTest::deferred_waits_for_next_normal(Listener& listener,
                                                                  const DeferredScenario& scenario) const {
  // First a deferred message is sent. Then the test waits until the inbox holds more entries than
  // were already waiting, checks that the listener printed nothing and did not exit, sends a
  // normal message, and expects exactly the scenario's output.
  auto deferred = scenario.send_deferred();
  if (deferred.status.code != k_exit_ok) {
    return testing::AssertionFailure() << "the deferred send failed: " << deferred.err;
  }
  auto deadline = Clock::now() + scenario.arrival;
  while (names_in(scenario.inbox).size() <= scenario.already_waiting) {
    if (Clock::now() >= deadline) {
      return testing::AssertionFailure() << "the deferred message never reached " << scenario.inbox;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Nothing can be awaited to show that nothing happens: a window.
  if (listener.output_within(scenario.window)) {
    // Output that should not have come is read for up to 100 ms more, so the failure shows more of
    // it.
    const std::size_t printed = listener.output().size();
    (void)listener.read_until([printed](const std::string& out) { return out.size() > printed; },
                              std::chrono::milliseconds(100));
    return testing::AssertionFailure() << "a deferred message woke the listener; it printed: " << listener.output();
  }
  if (auto ended = listener.try_exit()) {
    return testing::AssertionFailure() << "the listener ended on a deferred message: " << ended->describe();
  }
  auto normal = scenario.send_normal();
  if (normal.status.code != k_exit_ok) {
    return testing::AssertionFailure() << "the normal send failed: " << normal.err;
  }
  const std::size_t length = scenario.expected.size();
  // The wait is at least k_liveness, and it ends once the output is as long as expected; the
  // comparison after it is exact.
  if (auto read = listener.read_until([length](const std::string& out) { return out.size() >= length; },
                                      std::max(scenario.arrival, k_liveness));
      !read) {
    return read;
  }
  if (listener.output() != scenario.expected) {
    return testing::AssertionFailure() << "the listener printed:\n"
                                       << listener.output() << "expected:\n"
                                       << scenario.expected;
  }
  return testing::AssertionSuccess();
}

} // namespace vell_behaviour
