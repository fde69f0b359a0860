/*
 * Writes each line, stamped with the UTC time, to standard error and, when a file was named,
 * appends the same text to that file. Failed appends are counted in m_lost: the first failure of a
 * spell is reported on standard error only, and the next successful append reports the count in
 * both places.
 */
#include "psyche/log.hpp"

#include "core/error.hpp"
#include "os/clock.hpp"
#include "os/io.hpp"

namespace vell::psyche {

RunLog::RunLog(const std::string& file) {
  if (file.empty()) {
    return;
  }
  auto opened = os::AppendFile::open(file, 0600);
  if (!opened) {
    throw Error(k_exit_system, "cannot open the log file '" + file + "': " + opened.error().message(),
                {"name a file you can write with --log FILE, or leave --log out to log to standard error only"})
        .in_command("live psyche-run");
  }
  m_file.emplace(std::move(*opened));
}

void RunLog::operator()(std::string_view line) {
  auto stamped = [](std::string_view text) {
    std::string out = os::utc_iso_us(os::unix_now_us()) + " vell psyche-run: ";
    out += text;
    out += '\n';
    return out;
  };
  std::string text = stamped(line);
  os::write_stderr(text);
  if (!m_file) {
    return;
  }
  if (auto ec = m_file->append(text)) {
    // The post-increment makes only the first failure of a spell report; later failures just add
    // to the count.
    if (m_lost++ == 0) {
      os::write_stderr(stamped("cannot write to the log file " + m_file->path() + ": " + ec.message() +
                               "; its lines go to standard error only until it can be written again"));
    }
    return;
  }
  if (m_lost > 0) {
    std::string note = stamped("the log file could be written again; " + std::to_string(m_lost) +
                               " line(s) before this one are only on standard error");
    m_lost = 0;
    os::write_stderr(note);
    (void)m_file->append(note);
  }
}

std::function<void(const std::string&)> RunLog::sink() {
  // The lambda captures this, so the log must outlive every copy of the returned function.
  return [this](const std::string& line) { (*this)(line); };
}

} // namespace vell::psyche
