// hook-subagent-start: a worker perch for each subagent.
#include "commands/common.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/ids.hpp"
#include "core/lifecycle.hpp"
#include "os/io.hpp"
#include "os/process.hpp"

namespace vell {

namespace {

// Gives a subagent its own worker perch under the parent named by VELL_PARENT_ID. A missing,
// malformed or unknown parent is reported, and 0 is returned with nothing created. Otherwise the
// worker is created with the calling process as holder and the session, and its id and usage are
// printed on standard output for the subagent.
int run_hook_subagent_start(Context& ctx) {
  auto parent_id = os::get_env("VELL_PARENT_ID");
  if (!parent_id || parent_id->empty()) {
    say("vell hook-subagent-start: no_parent: VELL_PARENT_ID is not set; no worker perch created");
    return k_exit_ok;
  }
  if (auto problem = id_problem(*parent_id)) {
    say("vell hook-subagent-start: no_parent: VELL_PARENT_ID '" + printable(*parent_id) + "' " + *problem +
        "; no worker perch created");
    return k_exit_ok;
  }
  // The session comes from the hook payload first, then from the environment; with neither, the
  // worker gets an empty session.
  auto session = payload_session(read_payload());
  if (!session) {
    session = session_from_environment();
  }
  Store& store = ctx.store();
  // Without a state root there can be no parent. store.find is then not called, so this check
  // never creates the root.
  auto parent = store.exists() ? store.find(*parent_id) : std::nullopt;
  if (!parent) {
    say("vell hook-subagent-start: no_parent: perch '" + *parent_id + "' does not exist; no worker perch created");
    return k_exit_ok;
  }
  // check_root runs only once a parent is known, just before anything is written.
  store.check_root();
  // The host process that runs the hook (past its "sh -c" wrapper) lives as
  // long as the subagent's session; it is the best holder there is until the
  // worker polls. The wrapper itself exits at once and would make every
  // fresh worker look orphaned.
  auto holder = os::caller_pid();
  if (!holder) {
    throw_system("find the calling process in", "/proc", holder.error());
  }
  // The worker is created before the output is written. A write failure below therefore leaves the
  // worker in place, and the error names it.
  Perch worker = create_worker(store, *parent, *holder, session.value_or(""));
  auto ec = os::write_stdout("VELL_WORKER_ID=" + worker.id + "\n" + "You are worker perch " + worker.id + " of " +
                             parent->id + ".\n" + "Listen for messages: vell poll " + worker.id + " --once\n" +
                             "Report to your parent: vell send " + parent->id + " " + worker.id + " < message\n");
  if (ec) {
    throw Error(k_exit_system, "worker perch " + worker.id +
                                   " was made, but telling the subagent failed: cannot write "
                                   "to standard output: " +
                                   ec.message());
  }
  // The confirmation goes through say, apart from the instructions on standard output.
  say("READY:" + worker.id + " (worker of " + parent->id + ")");
  return k_exit_ok;
}

} // namespace

void register_workers(CLI::App& app, Context& ctx, const CommandFilter& wanted) {
  // The hook runs through run_hook with failures ignored. Any failure is prefixed with "could not
  // create a worker perch: ".
  if (wanted("hook-subagent-start")) {
    auto* hook = app.add_subcommand("hook-subagent-start", "Subagent-start hook: give the subagent a worker perch.");
    hook->footer("Reads the hook payload (JSON with session_id) on standard input; the parent perch is\n"
                 "VELL_PARENT_ID. Creates PARENT-wN nested under the parent (N from the parent's\n"
                 ".working-counter, taken under a lock) and prints its id and how to use it. Without a\n"
                 "usable parent it creates nothing and says no_parent (or 'could not ...') on standard\n"
                 "error. Always exits 0.");
    hook->callback([&ctx] {
      run_hook("hook-subagent-start", "could not create a worker perch: ", HookFailure::ignored,
               [&ctx] { ctx.exit_code = run_hook_subagent_start(ctx); });
    });
  }
}

} // namespace vell
