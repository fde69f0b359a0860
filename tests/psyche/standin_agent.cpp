// A stand-in for the Psyche's agent: what `vell live psyche-run --agent`
// runs in the behaviour tests. Deterministic, and told what to do by the
// input it is given, so that each case writes its agent into its messages.
//
// Every invocation is recorded in $STANDIN_LOG/N.txt, N = 1, 2, ... in the
// order the invocations began (the file appears whole, by rename):
//
//   cwd=<working directory>
//   pid=<its pid> pgid=<its process group>
//   PSYCHE_PROMPT_FILE=<value>    one line for each variable of the contract,
//   ...                           "NAME" alone when it is not set
//   --- input ---
//   <standard input, whole>
//
// It then writes "conversation-N" to $PSYCHE_SESSION_FILE.
//
// Lines of the input that start with "STANDIN " are directives, carried out
// in order (read as written: one backslash after a "[" or "<" taken away); $STANDIN_DIRECTIVES (newline-separated,
// without the "STANDIN " prefix) adds some to every invocation, after those of the input, and $STANDIN_WHEN_DIRECTIVES
// (the same shape) to every invocation whose input holds the text $STANDIN_WHEN_INPUT_HAS, after those:
//
//   STANDIN reply TEXT         [REPLY]TEXT[/REPLY] on standard output
//   STANDIN notify TEXT        [NOTIFY]TEXT[/NOTIFY]
//   STANDIN commune TEXT       [COMMUNE]TEXT[/COMMUNE]
//   STANDIN print TEXT         TEXT and a newline, as they are
//   STANDIN echo               its whole input on standard output, as it was given
//   STANDIN stderr TEXT        TEXT and a newline on standard error
//   STANDIN write PATH TEXT    replaces PATH (relative to the working directory) with TEXT and a newline
//   STANDIN copy FROM PATH     replaces PATH with the bytes of the file FROM, exactly (for text of
//                              several lines, or without a final newline)
//   STANDIN resave             writes agents/$PSYCHE_SELF_ID/live_context.md again with the bytes
//                              it holds, when there is one: a save that changes nothing
//   STANDIN sleep SECONDS      sleeps (fractions allowed)
//   STANDIN exit CODE          exits with CODE once every directive is done
//
// Failures on request, counted by invocation number:
//   STANDIN_FAIL_FIRST=N   invocations 1..N exit 1 at once, directives ignored
//   STANDIN_HANG_FIRST=N   invocations 1..N sleep 120 s, then exit 1
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_input; // the whole standard input, for the echo directive

constexpr const char* k_contract[] = {"PSYCHE_PROMPT_FILE", "PSYCHE_RESUME", "PSYCHE_SESSION_FILE",
                                      "PSYCHE_SELF_ID",     "PSYCHE_ID",     "QRD_HOME"};

[[noreturn]] void die(const std::string& what) {
  std::cerr << "standin: " << what << ": " << std::strerror(errno) << "\n";
  std::exit(70);
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

long env_number(const char* name) {
  return std::strtol(env_or(name, "0").c_str(), nullptr, 10);
}

bool write_whole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Claims the next invocation number in `dir`: the first N whose claim file
// this process could create.
long claim_number(const std::string& dir) {
  for (long n = 1;; ++n) {
    std::string claim = dir + "/" + std::to_string(n) + ".claim";
    int fd = ::open(claim.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return n;
    }
    if (errno != EEXIST) {
      die("cannot create " + claim);
    }
  }
}

void record(const std::string& dir, long number, const std::string& input) {
  std::ostringstream text;
  char cwd[4096];
  text << "cwd=" << (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "(unknown)") << "\n";
  text << "pid=" << ::getpid() << " pgid=" << ::getpgrp() << "\n";
  for (const char* name : k_contract) {
    const char* value = std::getenv(name);
    text << name << (value != nullptr ? std::string("=") + value : std::string()) << "\n";
  }
  text << "--- input ---\n" << input;
  std::string final_path = dir + "/" + std::to_string(number) + ".txt";
  std::string tmp_path = final_path + ".tmp";
  if (!write_whole(tmp_path, text.str()) || std::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    die("cannot record the invocation in " + final_path);
  }
}

// A directive as its sender wrote it: the wrapper puts one backslash after
// the bracket of every marker token in what it quotes, and a reader takes
// one away, as the contract says.
std::string unquoted(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if ((text[i] == '[' || text[i] == '<') && i + 1 < text.size() && text[i + 1] == '\\') {
      ++i;
    }
  }
  return out;
}

void sleep_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Carries out one directive ("verb rest"); returns the exit code it sets, or -1.
int carry_out(const std::string& directive) {
  auto space = directive.find(' ');
  std::string verb = directive.substr(0, space);
  std::string rest = space == std::string::npos ? "" : directive.substr(space + 1);
  if (verb == "reply" || verb == "notify" || verb == "commune") {
    std::string tag = verb == "reply" ? "REPLY" : verb == "notify" ? "NOTIFY" : "COMMUNE";
    std::cout << "[" << tag << "]" << rest << "[/" << tag << "]\n";
  } else if (verb == "print") {
    std::cout << rest << "\n";
  } else if (verb == "echo") {
    std::cout << g_input;
  } else if (verb == "stderr") {
    std::cerr << rest << "\n";
  } else if (verb == "write") {
    auto gap = rest.find(' ');
    std::string path = rest.substr(0, gap);
    if (!write_whole(path, (gap == std::string::npos ? "" : rest.substr(gap + 1)) + "\n")) {
      die("cannot write " + path);
    }
  } else if (verb == "copy") {
    auto gap = rest.find(' ');
    std::string from = rest.substr(0, gap);
    std::string path = gap == std::string::npos ? "" : rest.substr(gap + 1);
    std::ifstream in(from, std::ios::binary);
    if (!in) {
      die("cannot open " + from);
    }
    if (!write_whole(path, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()))) {
      die("cannot write " + path);
    }
  } else if (verb == "resave") {
    std::string path = "agents/" + env_or("PSYCHE_SELF_ID", "") + "/live_context.md";
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      if (!write_whole(path, bytes)) {
        die("cannot write " + path);
      }
    }
  } else if (verb == "sleep") {
    sleep_seconds(std::strtod(rest.c_str(), nullptr));
  } else if (verb == "exit") {
    return static_cast<int>(std::strtol(rest.c_str(), nullptr, 10));
  } else {
    std::cerr << "standin: unknown directive '" << directive << "'\n";
    return 64;
  }
  return -1;
}

} // namespace

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  g_input = input;
  std::string log_dir = env_or("STANDIN_LOG", "");
  if (log_dir.empty()) {
    std::cerr << "standin: STANDIN_LOG names no directory\n";
    return 64;
  }
  long number = claim_number(log_dir);
  record(log_dir, number, input);
  if (std::string session = env_or("PSYCHE_SESSION_FILE", ""); !session.empty()) {
    if (!write_whole(session, "conversation-" + std::to_string(number) + "\n")) {
      die("cannot write " + session);
    }
  }
  if (number <= env_number("STANDIN_FAIL_FIRST")) {
    return 1;
  }
  if (number <= env_number("STANDIN_HANG_FIRST")) {
    sleep_seconds(120);
    return 1;
  }

  std::vector<std::string> directives;
  std::istringstream lines(input);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("STANDIN ", 0) == 0) {
      directives.push_back(unquoted(line.substr(8)));
    }
  }
  auto add_lines = [&directives](const std::string& text) {
    std::istringstream extra(text);
    for (std::string line; std::getline(extra, line);) {
      if (!line.empty()) {
        directives.push_back(line);
      }
    }
  };
  add_lines(env_or("STANDIN_DIRECTIVES", ""));
  if (std::string when = env_or("STANDIN_WHEN_INPUT_HAS", ""); !when.empty() && input.find(when) != std::string::npos) {
    add_lines(env_or("STANDIN_WHEN_DIRECTIVES", ""));
  }
  int code = 0;
  for (const auto& directive : directives) {
    if (int set = carry_out(directive); set >= 0) {
      code = set;
    }
  }
  std::cout.flush();
  return std::cout ? code : 74;
}
