// The one error type commands throw. It carries the exit code and the words
// of the error, what it is (a marker for scripts to match, or a line of the
// command it belongs to), and optional hint lines saying how to fix it. The
// command line turns it into its line on standard error and, with --json,
// the error object (cli.cpp); nothing else formats it.
#pragma once

#include "core/exit_codes.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vell {

class Error : public std::runtime_error {
public:
  // An error in the words of `message`; its line reads "vell: MESSAGE".
  Error(int exit_code, const std::string& message, std::vector<std::string> hints = {})
      : std::runtime_error(message), m_exit_code(exit_code), m_hints(std::move(hints)) {}

  // A marker error: its line is "MARKER:REST" as it stands, for scripts to
  // match at the start of the line ("NO_PERCH:bob (...)").
  static Error marker(int exit_code, std::string_view marker, const std::string& rest,
                      std::vector<std::string> hints = {}) {
    Error error(exit_code, std::string(marker) + ":" + rest, std::move(hints));
    error.m_marker = true;
    return error;
  }

  // Names the command the error belongs to: its line then reads
  // "vell COMMAND: MESSAGE" (a marker's stays as it is).
  Error& in_command(std::string command) {
    m_command = std::move(command);
    return *this;
  }

  int exit_code() const { return m_exit_code; }
  const std::vector<std::string>& hints() const { return m_hints; }
  bool is_marker() const { return m_marker; }
  const std::string& command() const { return m_command; }

private:
  int m_exit_code;
  std::vector<std::string> m_hints;
  bool m_marker = false;
  std::string m_command;
};

// "cannot WHAT 'PATH': REASON" as a system error (exit 3).
[[noreturn]] inline void throw_system(const std::string& what, const std::string& path, std::error_code ec) {
  throw Error(k_exit_system, "cannot " + what + " '" + path + "': " + ec.message());
}

} // namespace vell
