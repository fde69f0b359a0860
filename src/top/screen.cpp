// The full-screen view: the only code that draws with curses. It waits in
// one poll on the keyboard, the signals (os::ScreenSignals) and the
// journal's directory, with a timeout of at most a second, and refreshes
// the model when the journal moved or the second is up; between the two it
// sleeps.
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "os/clock.hpp"
#include "os/io.hpp"
#include "os/terminal.hpp"
#include "top/top.hpp"
#include "top/view.hpp"

#include <curses.h>

#include <algorithm>
#include <cstdio>

namespace vell::top {

namespace {

// The wait's timeout in run: the model is refreshed once this many ms have passed since the last
// refresh, even when the journal did not move.
constexpr std::int64_t k_refresh_ms = 1000;  // at least this often
// This is the floor of the gap in run during which the journal's descriptor is left out of the
// wait.
constexpr std::int64_t k_least_gap_ms = 200; // a busy journal refreshes at most this often (or less)
// An opened perch's detail asks the model for at most this many of its latest events.
constexpr std::size_t k_detail_events = 50;
// The body view shows at most 200 lines and 64 KiB of a message's head, as body_head is asked for.
constexpr std::size_t k_body_lines = 200;
constexpr std::size_t k_body_bytes = std::size_t{64} * 1024;
constexpr std::size_t k_id_least = 12;
// The upper bound is narrower than the plain snapshot's 40, so the other columns keep room on
// screen.
constexpr std::size_t k_id_most = 28;
// This is ASCII ESC as getch returns it. With set_escdelay(25), a lone Esc is reported about 25 ms
// after it is pressed.
constexpr int k_key_escape = 27;

// These are the pair numbers handed to init_pair. Pair 0 is kept by curses for the default
// colours, so they start at 1.
enum Pair : short { k_title = 1, k_alert = 2, k_dim = 3 };

// For the crash handler: as far as a handler can, the terminal is put back.
void restore_terminal() {
  endwin();
}

// curses for as long as it lives; the terminal is put back when it goes,
// whichever way the view ends.
class Curses {
public:
  Curses() {
    // newterm returns null on an unusable terminal instead of ending the process. That lets the
    // failure become an Error that names TERM and points to --once.
    m_screen = newterm(nullptr, stdout, stdin);
    if (m_screen == nullptr) {
      auto term = os::get_env("TERM");
      throw Error(k_exit_system, "cannot draw on this terminal (TERM=" + terminal_safe(term.value_or("")) + ")",
                  {"'vell top --once' prints one plain snapshot instead"});
    }
    set_term(m_screen);
    // The crash hook is registered only once the screen exists. The destructor drops it again
    // before the screen is deleted.
    os::on_crash(restore_terminal);
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // With nodelay, getch returns ERR at once when no key is queued, so run can drain every
    // waiting key after each wait without blocking.
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    auto no_color = os::get_env("NO_COLOR");
    // Colour is off when NO_COLOR is set to anything non-empty; an empty NO_COLOR counts as unset.
    // The terminal must also report colours.
    m_colour = (!no_color || no_color->empty()) && has_colors();
    if (m_colour) {
      start_color();
      // This lets -1 in init_pair stand for the terminal's own background.
      use_default_colors();
      init_pair(k_title, COLOR_CYAN, -1);
      init_pair(k_alert, COLOR_YELLOW, -1);
      init_pair(k_dim, COLOR_BLUE, -1);
    }
  }
  Curses(const Curses&) = delete;
  Curses& operator=(const Curses&) = delete;
  ~Curses() {
    // First the terminal is restored, then the crash hook is cleared, and only then is the screen
    // freed, so the handler never acts on a deleted screen.
    endwin();
    os::on_crash(nullptr);
    delscreen(m_screen);
  }

  // The attribute for a kind of line: a colour when colours may be used,
  // else only bold.
  attr_t look(Pair pair) const {
    if (!m_colour) {
      // Without colour, title and alert lines are bold and dim lines are plain.
      return pair == k_dim ? A_NORMAL : A_BOLD;
    }
    return static_cast<attr_t>(COLOR_PAIR(pair)) | (pair == k_dim ? A_NORMAL : A_BOLD);
  }

private:
  SCREEN* m_screen = nullptr;
  bool m_colour = false;
};

// The main table, one perch's pending messages, and the head of one message's body; Esc goes back
// one step.
enum class View { main, perch, body };

// One line of the perch table: a perch's row, or the line under it saying
// how its Psyche is. Only the lines in view are made into text.
struct TableLine {
  const PerchRow* row;
  bool psyche = false;
  // Psyche lines and rows with a non-empty node cannot hold the selection, so the cursor only
  // lands on local perch rows.
  bool selectable() const { return !psyche && row->node.empty(); }
};

class Screen {
public:
  Screen(const Store& store, const TopOptions& options)
      : m_model(store, ModelOptions{options.stale_s, true}), m_all(options.all) {}

  int run();

private:
  void refresh_model();
  void draw();
  void draw_main(int rows, int cols);
  void draw_perch(int rows, int cols);
  void draw_body(int rows, int cols);
  void put(int y, const std::string& text, int cols, attr_t attr = A_NORMAL);
  void title(int y, const std::string& text, int cols, attr_t attr);
  std::vector<TableLine> table() const;
  bool key(int ch); // false to quit
  void move_selection(int by);
  void open_perch();
  void open_body();

  Model m_model;
  // Each refresh replaces this snapshot. Lines from table() point into it, so they must be rebuilt
  // after refresh_model.
  Snapshot m_snapshot;
  // Meaningful only while the view is perch or body; refresh_model leaves it alone in the main
  // view.
  PerchDetail m_detail;
  std::vector<std::string> m_body;
  std::string m_body_title;
  View m_view = View::main;
  bool m_all = false;
  bool m_utf8 = true;
  std::string m_filter;
  bool m_editing = false;
  // The selection is held by id rather than by position, so it survives refreshes that reorder or
  // drop rows.
  std::string m_selected;    // the perch selected in the table
  std::size_t m_message = 0; // the message selected in an opened perch
  std::size_t m_top = 0;     // the first table line shown
  // Set in run to the Curses object on its stack. draw and the draw_* methods dereference it, so
  // they may only run while that object lives.
  const Curses* m_curses = nullptr;
};

void Screen::refresh_model() {
  m_snapshot = m_model.refresh();
  if (m_view != View::main) {
    // The open perch is fetched again with its previous detail passed in. The message selection is
    // then clamped to the last message, or to 0 when none are left.
    m_detail = m_model.detail(m_detail.id, k_detail_events, &m_detail);
    m_message = std::min(m_message, m_detail.messages.empty() ? 0 : m_detail.messages.size() - 1);
  }
}

void Screen::put(int y, const std::string& text, int cols, attr_t attr) {
  if (cols <= 0) {
    return;
  }
  // When the locale cannot show UTF-8, the text is first reduced to ASCII, then cut to cols
  // columns. The row is cleared from column 0 before writing, so shorter text leaves no remains of
  // older text.
  std::string shown = fit(m_utf8 ? text : ascii_only(text), static_cast<std::size_t>(cols));
  move(y, 0);
  clrtoeol();
  attron(attr);
  addstr(shown.c_str());
  attroff(attr);
}

void Screen::title(int y, const std::string& text, int cols, attr_t attr) {
  put(y, text, cols, attr);
}

// Applies the same active/all rule as the plain snapshot, plus the filter as a substring of the
// id. A row's Psyche line follows directly after it, and remote rows are added only when all
// perches are shown.
std::vector<TableLine> Screen::table() const {
  std::vector<TableLine> lines;
  auto add = [&](const PerchRow& row) {
    if (!m_all && row.state != "active") {
      return;
    }
    if (!m_filter.empty() && row.id.find(m_filter) == std::string::npos) {
      return;
    }
    lines.push_back({&row, false});
    if (row.psyche) {
      lines.push_back({&row, true});
    }
  };
  for (const auto& row : m_snapshot.perches) {
    add(row);
  }
  if (m_all) {
    for (const auto& row : m_snapshot.remote) {
      add(row);
    }
  }
  return lines;
}

void Screen::draw_main(int rows, int cols) {
  int y = 0;
  auto header = header_lines(m_snapshot);
  for (std::size_t i = 0; i < header.size() && y < rows - 1; ++i) {
    // The first two header lines are plain; any later ones (errors, skipped journal lines) use the
    // alert look. The last screen row is always kept for the key help.
    put(y++, header[i], cols, i >= 2 ? m_curses->look(k_alert) : A_NORMAL);
  }
  int footer = rows - 1;
  int room = footer - y;
  if (room <= 0) {
    return;
  }
  // Room: what needs attention first, then the flow's share, the perches the rest.
  int attention = m_snapshot.attention.empty()
                      ? 1
                      : std::min<int>(static_cast<int>(m_snapshot.attention.size()), std::max(1, room / 4));
  int flow = room >= 14 ? std::max(3, room / 4) : 0;
  title(y++, "NEEDS ATTENTION (" + std::to_string(m_snapshot.attention.size()) + ")", cols, m_curses->look(k_title));
  if (m_snapshot.attention.empty() && y < footer) {
    put(y++, "  nothing", cols, m_curses->look(k_dim));
  }
  for (int i = 0; i < attention && y < footer && !m_snapshot.attention.empty(); ++i) {
    put(y++, attention_line(m_snapshot.attention[static_cast<std::size_t>(i)]), cols, m_curses->look(k_alert));
  }
  if (y >= footer) {
    return;
  }
  auto lines = table();
  std::string heading =
      std::string("PERCHES (") + (m_all ? "all" : "active") + ", " +
      std::to_string(std::count_if(lines.begin(), lines.end(), [](const TableLine& l) { return !l.psyche; })) + ")";
  if (!m_filter.empty() || m_editing) {
    heading.append(" filter: ").append(terminal_safe(m_filter)).append(m_editing ? "_" : "");
  }
  title(y++, heading, cols, m_curses->look(k_title));
  if (y >= footer) {
    return;
  }
  // The -1 is the column-head line; the flow takes its lines plus one for its title. Example:
  // footer 49, y 14, flow 10 gives 49 - 14 - 1 - 11 = 23 table rows.
  int table_rows = std::max(0, footer - y - 1 - (flow > 0 ? flow + 1 : 0));
  // Keep the selection in view.
  auto selected = std::find_if(lines.begin(), lines.end(),
                               [&](const TableLine& l) { return l.selectable() && l.row->id == m_selected; });
  // If the selected id is no longer listed (filtered out or no longer active), the first
  // selectable line takes over. With none, m_selected becomes empty, and open_perch then does
  // nothing.
  if (selected == lines.end()) {
    selected = std::find_if(lines.begin(), lines.end(), [](const TableLine& l) { return l.selectable(); });
    m_selected = selected != lines.end() ? selected->row->id : "";
  }
  auto at = static_cast<std::size_t>(selected - lines.begin());
  if (selected != lines.end() && table_rows > 0) {
    // m_top moves just enough to keep the selected line inside the visible rows [m_top, m_top +
    // table_rows). Example: at 30 with 23 rows and m_top 0 gives m_top 8.
    if (at < m_top) {
      m_top = at;
    } else if (at >= m_top + static_cast<std::size_t>(table_rows)) {
      m_top = at - static_cast<std::size_t>(table_rows) + 1;
    }
  }
  // This keeps m_top valid when the list has shrunk since the last draw.
  m_top = std::min(m_top, lines.size());
  std::vector<const PerchRow*> in_view;
  for (std::size_t n = m_top; n < lines.size() && n < m_top + static_cast<std::size_t>(table_rows); ++n) {
    in_view.push_back(lines[n].row);
  }
  // The id column is sized only from the rows in view, so its width can change while scrolling.
  std::size_t id_width = id_width_for(in_view, k_id_least, k_id_most);
  put(y++, perch_head(id_width), cols, A_UNDERLINE);
  for (int i = 0; i < table_rows && m_top + static_cast<std::size_t>(i) < lines.size(); ++i) {
    std::size_t n = m_top + static_cast<std::size_t>(i);
    const TableLine& line = lines[n];
    attr_t attr = line.psyche ? m_curses->look(k_dim) : A_NORMAL;
    if (selected != lines.end() && n == at) {
      attr = A_REVERSE;
    }
    put(y + i,
        line.psyche ? psyche_line(*line.row->psyche, m_snapshot.taken_s, line.row->depth * 2 + 2)
                    : perch_line(*line.row, m_snapshot.taken_s, id_width),
        cols, attr);
  }
  y += table_rows;
  if (flow > 0 && y < footer) {
    title(y++, "FLOW (newest first)", cols, m_curses->look(k_title));
    // The flow lines are limited only by the footer.
    for (const auto& e : m_snapshot.flow) {
      if (y >= footer) {
        break;
      }
      // The filter keeps the events at, from or to the perches it keeps.
      auto kept = [&](const std::string& id) { return id.find(m_filter) != std::string::npos; };
      if (m_filter.empty() || kept(e.perch) || kept(e.text("from")) || kept(e.text("to"))) {
        // Clock::time drops the date, leaving only the time of day.
        put(y++, flow_line(e, Clock::time), cols);
      }
    }
  }
}

void Screen::draw_perch(int rows, int cols) {
  int y = 0;
  int footer = rows - 1;
  put(y++, header_lines(m_snapshot).front(), cols);
  title(y++, "PERCH " + terminal_safe(m_detail.id) + ": " + std::to_string(m_detail.messages.size()) + " pending", cols,
        m_curses->look(k_title));
  if (!m_detail.error.empty() && y < footer) {
    put(y++, "error: " + terminal_safe(m_detail.error), cols, m_curses->look(k_alert));
  }
  int room = footer - y;
  // Events get at most a third of the room, plus one line for their title. Example: room 30 with 5
  // events gives min(6, 10) = 6, leaving 24 lines for messages.
  int events = std::min<int>(static_cast<int>(m_detail.events.size()) + 1, std::max(0, room / 3));
  int messages = room - events;
  std::size_t first = 0;
  // The messages scroll so that the selected one is the last line shown. Example: m_message 30
  // with 24 lines gives first = 7.
  if (messages > 0 && m_message >= static_cast<std::size_t>(messages)) {
    first = m_message - static_cast<std::size_t>(messages) + 1;
  }
  // The "nothing pending" line uses up one of the message lines.
  if (m_detail.lines.empty() && messages > 0) {
    put(y++, "  nothing pending", cols, m_curses->look(k_dim));
    --messages;
  }
  for (int i = 0; i < messages && first + static_cast<std::size_t>(i) < m_detail.lines.size(); ++i) {
    std::size_t n = first + static_cast<std::size_t>(i);
    put(y++, "  " + m_detail.lines[n], cols, n == m_message ? A_REVERSE : A_NORMAL);
  }
  // The events are pushed to the bottom of the screen, whatever number of message lines was drawn.
  y = std::max(y, footer - events);
  if (events > 0 && y < footer) {
    title(y++, "LATEST EVENTS", cols, m_curses->look(k_title));
    for (std::size_t i = 0; i < m_detail.events.size() && y < footer; ++i) {
      put(y++, flow_line(m_detail.events[i], Clock::time), cols);
    }
  }
}

void Screen::draw_body(int rows, int cols) {
  int y = 0;
  int footer = rows - 1;
  title(y++, m_body_title, cols, m_curses->look(k_title));
  for (std::size_t i = 0; i < m_body.size() && y < footer; ++i) {
    put(y++, m_body[i], cols);
  }
}

void Screen::draw() {
  int rows = 0;
  int cols = 0;
  getmaxyx(stdscr, rows, cols);
  erase();
  // With one row or no columns, the screen is only erased and refreshed. Otherwise the last row
  // shows the keys for the current mode, in reverse video.
  if (rows > 1 && cols > 0) {
    switch (m_view) {
    case View::main: draw_main(rows, cols); break;
    case View::perch: draw_perch(rows, cols); break;
    case View::body: draw_body(rows, cols); break;
    }
    std::string keys;
    if (m_editing) {
      keys = "filter: type a part of a perch id · Enter keeps it · Esc clears it";
    } else if (m_view == View::main) {
      keys = "q quit · ↑↓/jk select · Enter open · b body · / filter · a all/active";
    } else if (m_view == View::perch) {
      keys = "q quit · ↑↓/jk select · Enter/b body · Esc back";
    } else {
      keys = "q quit · Esc back";
    }
    put(rows - 1, keys, cols, A_REVERSE);
  }
  refresh();
}

void Screen::move_selection(int by) {
  // In the perch view, the step moves the message selection, clamped to the first and last
  // message.
  if (m_view == View::perch) {
    if (m_detail.messages.empty()) {
      return;
    }
    auto last = static_cast<long>(m_detail.messages.size()) - 1;
    m_message = static_cast<std::size_t>(std::clamp(static_cast<long>(m_message) + by, 0L, last));
    return;
  }
  std::vector<std::string> ids;
  for (const auto& line : table()) {
    if (line.selectable()) {
      ids.push_back(line.row->id);
    }
  }
  if (ids.empty()) {
    return;
  }
  auto at = std::find(ids.begin(), ids.end(), m_selected);
  // In the main view, the step moves over the selectable ids only. A selection that is not found
  // counts as position 0, and the result is clamped, so g/G with ±1'000'000 land on the first or
  // last id.
  long n = at == ids.end() ? 0 : at - ids.begin();
  n = std::clamp(n + by, 0L, static_cast<long>(ids.size()) - 1);
  m_selected = ids[static_cast<std::size_t>(n)];
}

void Screen::open_perch() {
  if (m_selected.empty()) {
    return;
  }
  // The detail is fetched fresh, with no previous detail, and the message selection restarts at
  // the first message.
  m_detail = m_model.detail(m_selected, k_detail_events);
  m_message = 0;
  m_view = View::perch;
}

void Screen::open_body() {
  // From the main view, the selected perch is opened first and its first message is shown. With
  // nothing selected, the view stays main and nothing else happens.
  if (m_view == View::main) {
    open_perch();
    if (m_view != View::perch) {
      return;
    }
  }
  if (m_detail.messages.empty()) {
    return;
  }
  const Message& message = m_detail.messages[m_message];
  std::string error;
  std::string head = m_model.body_head(m_detail.id, message, k_body_lines, k_body_bytes, error);
  m_body.clear();
  m_body_title = "MESSAGE " + std::to_string(message.seq) + " from " + terminal_safe(message.sender) + " to " +
                 terminal_safe(m_detail.id) + ": its first lines";
  if (!error.empty()) {
    m_body.push_back("error: " + terminal_safe(error));
  } else {
    std::size_t start = 0;
    // The head is split at each '\n'. Because the loop runs while start <= size, a trailing
    // newline yields a final empty line and an empty head yields one empty line. A length of npos
    // takes the rest of the text.
    while (start <= head.size()) {
      auto nl = head.find('\n', start);
      std::string_view line = std::string_view(head).substr(start, nl == std::string::npos ? nl : nl - start);
      m_body.push_back(terminal_safe(line));
      if (nl == std::string::npos) {
        break;
      }
      start = nl + 1;
    }
  }
  m_view = View::body;
}

bool Screen::key(int ch) {
  // While the filter is being edited, every key goes to it, so q does not quit. Enter keeps the
  // filter, Esc clears it, 127 and 8 delete like KEY_BACKSPACE, and only printable ASCII is added.
  if (m_editing) {
    if (ch == '\n' || ch == '\r' || ch == KEY_ENTER) {
      m_editing = false;
    } else if (ch == k_key_escape) {
      m_editing = false;
      m_filter.clear();
    } else if (ch == KEY_BACKSPACE || ch == 127 || ch == 8) {
      if (!m_filter.empty()) {
        m_filter.pop_back();
      }
    } else if (ch >= 0x20 && ch < 0x7F) {
      m_filter += static_cast<char>(ch);
    }
    return true;
  }
  switch (ch) {
  case 'q':
  case 'Q': return false;
  case KEY_UP:
  case 'k': move_selection(-1); break;
  case KEY_DOWN:
  case 'j': move_selection(1); break;
  case KEY_PPAGE: move_selection(-10); break;
  case KEY_NPAGE: move_selection(10); break;
  case KEY_HOME:
  case 'g': move_selection(-1'000'000); break;
  case KEY_END:
  case 'G': move_selection(1'000'000); break;
  case '\n':
  case '\r':
  case KEY_ENTER:
    if (m_view == View::main) {
      open_perch();
    } else if (m_view == View::perch) {
      open_body();
    }
    break;
  case 'b':
    if (m_view != View::body) {
      open_body();
    }
    break;
  case k_key_escape:
  case KEY_BACKSPACE:
  case KEY_LEFT:
  case 127:
  // Back goes from body to perch, and from perch to main; in the main view it changes nothing.
  case 'h': m_view = m_view == View::body ? View::perch : View::main; break;
  case '/':
    if (m_view == View::main) {
      m_editing = true;
    }
    break;
  // The selection is corrected on the next draw, when the table it picks from has changed.
  case 'a': m_all = !m_all; break;
  default: break;
  }
  return true;
}

int Screen::run() {
  // The signals are taken before curses starts, so this failure is thrown while the terminal is
  // still untouched.
  os::ScreenSignals signals;
  if (signals.error()) {
    throw Error(k_exit_system, "cannot take the stop and resize signals: " + signals.error().message());
  }
  m_utf8 = os::use_environment_charset();
  Curses curses;
  m_curses = &curses;
  // Keys come from a terminal; anything else on standard input (/dev/null
  // is always readable) is not waited on.
  const int keys = os::stdin_is_terminal() ? 0 : -1;
  std::int64_t last = os::monotonic_ms();
  refresh_model();
  draw();
  // Right after a refresh the journal is not looked at for a moment, at
  // least twice as long as the refresh took: a busy journal would otherwise
  // have the whole store read for every line.
  std::int64_t gap = std::max(k_least_gap_ms, 2 * (os::monotonic_ms() - last));
  last = os::monotonic_ms();
  for (;;) {
    std::int64_t since = os::monotonic_ms() - last;
    bool watch_journal = since >= gap;
    int journal = watch_journal ? m_model.change_fd() : -1;
    // Before the gap is over, the journal is left out of the wait and the timeout runs to the end
    // of the gap. After it, the journal is watched and the timeout runs to one second after the
    // last refresh. Example: gap 200, since 50 gives a 150 ms wait without the journal; since 300
    // gives a 700 ms wait with it.
    int timeout = static_cast<int>(std::max<std::int64_t>(0, (watch_journal ? k_refresh_ms : gap) - since));
    auto ready = os::wait_readable({keys, signals.fd(), journal}, timeout);
    if (!ready) {
      throw Error(k_exit_system, "cannot wait for the keyboard and the journal: " + ready.error().message());
    }
    auto arrived = signals.take();
    // A stop returns normally, and the Curses destructor puts the terminal back.
    if (arrived.stop) {
      return k_exit_ok;
    }
    if (arrived.resize) {
      // Resizing uses the size the OS reports, and only a non-zero size.
      if (auto size = os::terminal_size(); size && size->rows > 0 && size->cols > 0) {
        resizeterm(size->rows, size->cols);
      }
    }
    bool redraw = arrived.resize;
    // Every queued key is handled before the next draw, so a burst of keys costs one redraw.
    for (int ch = getch(); ch != ERR; ch = getch()) {
      if (ch == KEY_RESIZE) {
        redraw = true;
        continue;
      }
      if (!key(ch)) {
        return k_exit_ok;
      }
      redraw = true;
    }
    since = os::monotonic_ms() - last;
    // Index 2 is the journal, the third descriptor waited on. After a refresh, the gap is derived
    // again from how long that refresh took.
    if ((*ready)[2] || since >= k_refresh_ms) {
      std::int64_t start = os::monotonic_ms();
      refresh_model();
      last = os::monotonic_ms();
      gap = std::max(k_least_gap_ms, 2 * (last - start));
      redraw = true;
    }
    if (redraw) {
      draw();
    }
  }
}

} // namespace

int run_screen(const Store& store, const TopOptions& options) {
  // Any Error thrown by run passes on to the caller, after Curses has restored the terminal.
  Screen screen(store, options);
  return screen.run();
}

} // namespace vell::top
