// top: the whole state root at a glance, live on a terminal (top/screen),
// or one plain snapshot (top/plain) with --once or when standard output is
// no terminal. It reads only: nothing is locked, moved or removed, and the
// state root is never made.
#include "top/top.hpp"
#include "commands/common.hpp"
#include "core/display.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/utf8.hpp"
#include "os/io.hpp"
#include "os/terminal.hpp"

namespace vell {

namespace {

// Options of the top command, filled by CLI11 through the shared pointer made in register_top.
// stale stays text until run_top turns it into seconds, so a bad value is reported there as a
// usage error.
struct TopArgs {
  bool once = false;
  bool all = false;
  std::string stale = "10m";
};

// Chooses between the live screen and one plain snapshot. The screen is taken only when --once is
// absent and standard output is a terminal, so piped output always gets the snapshot.
int run_top(Context& ctx, const TopArgs& args) {
  auto stale = duration_seconds(args.stale);
  if (!stale) {
    throw Error(k_exit_usage, "--stale '" + printable(args.stale) + "' is no duration",
                {"give a duration: 90s, 10m, 2h, 1d"})
        .in_command("top");
  }
  top::TopOptions options{*stale, args.all};
  Store& store = ctx.store();
  if (!args.once && os::stdout_is_terminal()) {
    return top::run_screen(store, options);
  }
  // The plain path builds its own Model with the parsed stale seconds and reads once. --all is
  // applied only when the snapshot is turned into text.
  top::Model model(store, top::ModelOptions{*stale, false});
  top::Snapshot snapshot = model.refresh();
  // The snapshot is written before read errors are raised. What could be read is still printed,
  // and the errors appear above the final message.
  if (auto ec = os::write_stdout(top::plain_snapshot(snapshot, args.all))) {
    throw Error(k_exit_system, "cannot write to standard output: " + ec.message()).in_command("top");
  }
  if (!snapshot.errors.empty()) {
    std::string line = terminal_safe(snapshot.errors.front());
    // Example: three errors give the first one followed by " (and 2 more, above)"; a single error
    // is shown alone.
    if (snapshot.errors.size() > 1) {
      line.append(" (and ").append(std::to_string(snapshot.errors.size() - 1)).append(" more, above)");
    }
    throw Error(k_exit_system, line).in_command("top");
  }
  return k_exit_ok;
}

} // namespace

void register_top(CLI::App& app, Context& ctx, const CommandFilter& wanted) {
  if (!wanted("top")) {
    return;
  }
  // Arguments live in a shared pointer captured by the callback, so they outlive this function and
  // CLI11 fills them before the callback runs.
  auto args = std::make_shared<TopArgs>();
  auto* top = app.add_subcommand("top", "Watch the whole state root live: what needs attention, perches, events.");
  top->footer("Read-only. The header counts perches (active, offline, broken), messages pending and those\n"
              "filed in the last minute and hour. NEEDS ATTENTION lists, each with its age: messages waiting\n"
              "longer than --stale with no listener, stale listeners, orphan and stranded workers, broken\n"
              "records, dead letters, undeliverable messages, offline nodes, a Psyche whose agent fails or\n"
              "whose inputs wait. PERCHES: state, listening (inotify, fifo, no), pending, the oldest's age,\n"
              "last hand-out, session, project, and a Psyche's state under its Self. FLOW: the latest\n"
              "events, as 'vell log' prints them. Refreshed as the journal grows and every second.\n"
              "Keys: arrows or j/k select, Enter opens a perch (its pending messages and latest events),\n"
              "b shows a message's first lines, / filters by perch id, a shows all perches (other nodes'\n"
              "too) or the active ones, Esc goes back, q quits. With --once, or when standard output is\n"
              "no terminal, prints one plain snapshot and exits: 3 when something could not be read (the\n"
              "snapshot says what). NO_COLOR turns colours off.");
  top->add_flag("--once", args->once, "print one plain snapshot and exit");
  top->add_flag("--all", args->all, "show every perch, other nodes' too, not only the active ones");
  top->add_option("--stale", args->stale, "how long a message waits before it needs attention (10m)")
      ->type_name("DURATION");
  top->callback([&ctx, args] { ctx.exit_code = run_top(ctx, *args); });
}

} // namespace vell
