// The Psyche run's log: one line per event on standard error, each stamped
// with the UTC time ("2026-12-13T09:30:00.123456Z vell psyche-run: ..."),
// and with --log FILE the same lines appended to FILE (made 0600), so that a
// run left going for weeks can be read later.
#pragma once

#include "os/append.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vell::psyche {

class RunLog {
public:
  // Logs to standard error, and to `file` when it is not empty.
  // Error(system) when the file cannot be opened for appending.
  explicit RunLog(const std::string& file = {});

  // Writes one line. A line that cannot be written to the file is still
  // written to standard error; a spell of such failures is said there once,
  // and its end is said in both places.
  void operator()(std::string_view line);

  // This log as the function the runtime's parts take.
  std::function<void(const std::string&)> sink();

private:
  std::optional<os::AppendFile> m_file;
  std::size_t m_lost = 0; // lines not written to the file since it last could be
};

} // namespace vell::psyche
