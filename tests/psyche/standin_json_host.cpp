// A stand-in for a coding-assistant host in its headless JSON mode: what
// plugin/qrd/agent-adapter-json.sh runs in the behaviour tests. It reads the
// prompt on standard input and prints one JSON object,
//
//   {"type":"result","result":RESPONSE,"session_id":"session-N","is_error":false}
//
// with N = 1, 2, ... in the order the invocations began, so that every
// invocation names a conversation of its own and a test can tell which one
// was resumed. It reads none of its arguments: it only records them.
//
// Every invocation is recorded in $JSONHOST_LOG/N.txt (the file appears
// whole, by rename):
//
//   one line for each argument after the program's name
//   --- input ---
//   <standard input, whole>
//
// Lines of the input that start with "JSONHOST " are directives, carried out
// in order, read as their sender wrote them (the wrapper's one backslash
// after a "[" or "<" taken away):
//
//   JSONHOST reply TEXT        adds [REPLY]TEXT[/REPLY] and a newline to RESPONSE
//   JSONHOST notify TEXT       adds [NOTIFY]TEXT[/NOTIFY] and a newline
//   JSONHOST response-of PATH  RESPONSE is the bytes of the file PATH, exactly
//                              (for text of several lines, or without a final newline)
//   JSONHOST ascii             escapes every character beyond ASCII as \uXXXX
//   JSONHOST set FIELD JSON    the object's FIELD holds the JSON value, which replaces RESPONSE
//                              when FIELD is "result" (for a response that is not a string)
//   JSONHOST omit FIELD        leaves FIELD out of the object
//   JSONHOST raw TEXT          prints TEXT and a newline, in order, instead of the object
//   JSONHOST sleep SECONDS     sleeps before it prints (fractions allowed)
//   JSONHOST exit CODE         exits with CODE once it has printed
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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

[[noreturn]] void die(const std::string& what) {
  std::cerr << "standin_json_host: " << what << "\n";
  std::exit(70);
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
      die("cannot create " + claim + ": " + std::strerror(errno));
    }
  }
}

void record(const std::string& dir, long number, int argc, char** argv, const std::string& input) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    text += std::string(argv[i]) + "\n";
  }
  text += "--- input ---\n" + input;
  std::string final_path = dir + "/" + std::to_string(number) + ".txt";
  std::string tmp_path = final_path + ".tmp";
  if (!write_whole(tmp_path, text) || std::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    die("cannot record the invocation in " + final_path);
  }
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    die("cannot open " + path);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Answer {
  std::string response;
  nlohmann::json fields = nlohmann::json::object(); // set on top of the defaults, in order
  std::vector<std::string> omitted;
  std::vector<std::string> raw_lines;
  bool raw = false;
  bool ascii = false;
  int code = 0;
};

void carry_out(const std::string& directive, Answer& answer) {
  auto space = directive.find(' ');
  std::string verb = directive.substr(0, space);
  std::string rest = space == std::string::npos ? "" : directive.substr(space + 1);
  if (verb == "reply" || verb == "notify") {
    std::string tag = verb == "reply" ? "REPLY" : "NOTIFY";
    answer.response += "[" + tag + "]" + rest + "[/" + tag + "]\n";
  } else if (verb == "response-of") {
    answer.response = file_bytes(rest);
  } else if (verb == "ascii") {
    answer.ascii = true;
  } else if (verb == "set") {
    auto gap = rest.find(' ');
    std::string value = gap == std::string::npos ? "" : rest.substr(gap + 1);
    try {
      answer.fields[rest.substr(0, gap)] = nlohmann::json::parse(value);
    } catch (const nlohmann::json::parse_error&) {
      die("not a JSON value: " + value);
    }
  } else if (verb == "omit") {
    answer.omitted.push_back(rest);
  } else if (verb == "raw") {
    answer.raw = true;
    answer.raw_lines.push_back(rest);
  } else if (verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(rest.c_str(), nullptr)));
  } else if (verb == "exit") {
    answer.code = static_cast<int>(std::strtol(rest.c_str(), nullptr, 10));
  } else {
    die("unknown directive '" + directive + "'");
  }
}

// What the wrapper quoted, as it was written: one backslash after a "[" or
// a "<" taken away, as the contract tells an agent to read.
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

} // namespace

int main(int argc, char** argv) {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const char* log_dir = std::getenv("JSONHOST_LOG");
  if (log_dir == nullptr || *log_dir == '\0') {
    die("JSONHOST_LOG names no directory");
  }
  long number = claim_number(log_dir);
  record(log_dir, number, argc, argv, input);

  Answer answer;
  std::istringstream lines(input);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("JSONHOST ", 0) == 0) {
      carry_out(unquoted(line.substr(9)), answer);
    }
  }
  if (answer.raw) {
    for (const auto& line : answer.raw_lines) {
      std::cout << line << "\n";
    }
  } else {
    nlohmann::json object = {{"type", "result"},
                             {"result", answer.response},
                             {"session_id", "session-" + std::to_string(number)},
                             {"is_error", false}};
    object.update(answer.fields);
    for (const auto& field : answer.omitted) {
      object.erase(field);
    }
    std::cout << object.dump(-1, ' ', answer.ascii) << "\n";
  }
  std::cout.flush();
  return std::cout ? answer.code : 74;
}
