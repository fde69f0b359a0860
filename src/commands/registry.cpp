// setup, list, stop, reboot: making perches, seeing them, ending listeners.
#include "commands/common.hpp"
#include "commands/documents.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/ids.hpp"
#include "core/inbox.hpp"
#include "core/journal.hpp"
#include "core/lifecycle.hpp"
#include "core/remote.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"
#include "os/lock.hpp"
#include "os/process.hpp"
#include "psyche/status.hpp"

namespace vell {

namespace {

struct SetupArgs {
  std::string id;
};

struct ListArgs {
  bool verbose = false;
  bool all = false;
};

struct StopArgs {
  std::string id;
  bool all = false;
};

struct RebootArgs {
  std::optional<std::string> id;
};

// Validates the id and the session before ensure_perch creates or reuses the perch. It then takes
// the listener lock only to decide who holds the perch: the calling process when no listener runs,
// otherwise nobody new. The record is announced and journalled with that holder, and READY:ID
// follows.
int run_setup(Context& ctx, const SetupArgs& args) {
  require_valid_id("perch id", args.id);
  session_from_environment(); // refuse a bad session id before touching the disk
  Perch perch = ensure_perch(ctx.store(), args.id);
  // The record is rewritten only while holding the listener lock, so a poll
  // starting meanwhile can never have its holder overwritten; a running
  // listener stays the holder and its record is left as it is.
  os::FileLock lock(perch.listener_lock());
  // The claim succeeds only when no listener holds the lock. The lock object stays alive until
  // return, so announce_perch below runs while the lock is held.
  bool no_listener = claim_listener_lock(lock);
  std::optional<std::uint64_t> holder;
  if (no_listener) {
    // Runs only when the claim succeeded. A failed pid lookup throws after ensure_perch has run
    // but before the record is rewritten.
    auto caller = os::caller_pid();
    if (!caller) {
      throw_system("find the calling process in", "/proc", caller.error());
    }
    holder = *caller;
  }
  // With a listener running, holder is empty here and the running listener keeps its place in the
  // record.
  announce_perch(ctx.store(), perch, holder);
  nlohmann::ordered_json fields;
  // The journal entry always carries a holder key: the caller's pid, or null when a listener
  // already held the lock.
  fields["holder"] = holder ? nlohmann::ordered_json(*holder) : nlohmann::ordered_json(nullptr);
  journal(ctx.store()).record("perch_setup", perch.id, fields);
  say("READY:" + args.id);
  return k_exit_ok;
}

// One line of the listing: the marker, the id, where it belongs, and what
// --verbose or a problem adds.
std::string list_line(const PerchEntry& entry, const Liveness& state, const std::string& marker, bool verbose) {
  const Perch& perch = entry.perch;
  const PerchRecord* rec = entry.record.get();
  // Workers are indented by two spaces. For example, worker w1 of parent p with marker ACTIVE: and
  // no --verbose gives "  ACTIVE:w1 (worker of p)".
  std::string line = perch.parent ? "  " : "";
  line += marker + perch.id;
  if (perch.parent) {
    line += " (worker of " + *perch.parent + ")";
  }
  if (verbose) {
    line += " pending=" + std::to_string(pending_messages(perch).size());
    if (state.listening) {
      // A listener without inotify waits on its FIFO; say so, since it is
      // woken only by messages filed through vell.
      auto fifo = os::exists(perch.wake());
      // A failed existence check gives wake=unknown instead of an error. The JSON path in
      // local_list_object throws in the same case.
      line += !fifo.ok() ? " wake=unknown" : *fifo ? " wake=fifo" : " wake=inotify";
    }
    // Verbose output always ends with either the serialized record or the reason it is broken.
    // Without --verbose, the reason shows only when there is no record.
    line += rec != nullptr ? " " + serialize_record(*rec) : " broken: " + entry.record.problem;
  } else if (rec == nullptr) {
    line += " (" + entry.record.problem + ")";
  }
  return line;
}

// One perch of `list --json`. Every object has every key, null where the
// record says nothing; a broken perch says why.
nlohmann::ordered_json local_list_object(const PerchEntry& entry, const Liveness& state, const char* state_name) {
  const Perch& perch = entry.perch;
  const PerchRecord* rec = entry.record.get();
  // The listener probe of activity() is skipped for a perch without a ready
  // marker; a listener can hold the lock before it sets the marker.
  bool listening = state.listening || (!state.lock_probed && listener_running(perch));
  std::optional<std::string> wake;
  if (listening) {
    auto fifo = os::exists(perch.wake());
    if (!fifo.ok()) {
      throw_system("inspect", perch.wake(), fifo.error());
    }
    wake = *fifo ? "fifo" : "inotify";
  }
  auto unless_empty = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  };
  // The parent comes from the perch's own path first, then from the record. An empty result
  // becomes JSON null through unless_empty.
  std::string parent = perch.parent ? *perch.parent : rec != nullptr ? rec->parent : "";
  ListFacts facts;
  facts.id = perch.id;
  facts.state = state_name;
  facts.active = state.life == Life::alive;
  facts.pending = count_pending(perch);
  // A pid of 0 in the record leaves holder_pid unset.
  if (rec != nullptr && rec->pid != 0) {
    facts.holder_pid = rec->pid;
  }
  facts.listener_running = listening;
  facts.wake = wake;
  facts.parent = unless_empty(parent);
  if (rec != nullptr) {
    facts.session = unless_empty(rec->session_id);
    facts.started = unless_empty(rec->started);
  } else {
    facts.problem = entry.record.problem;
  }
  return list_object(facts);
}

// The perches other nodes reported (removed ones left out), as ID@NODE: a
// perch whose node has gone quiet is offline, whatever it last reported.
// Returns how many were listed; Error when the mirror cannot be read.
std::size_t list_remote(Context& ctx, Lines& lines, nlohmann::ordered_json& listed, bool verbose) {
  // A store that does not exist yet lists no remote perches and reads no mirror.
  if (!ctx.store().exists()) {
    return 0;
  }
  auto view = read_remote_view(ctx.store());
  auto now = os::unix_now();
  std::size_t shown = 0;
  for (const auto& node : view.nodes) {
    bool node_offline = node.offline(now, view.quiet_after);
    for (const auto& perch : node.perches) {
      if (perch.removed) {
        continue;
      }
      // A perch reported active counts as offline once its node is offline.
      bool active = perch.active && !node_offline;
      std::string address = perch.id + "@" + node.name;
      std::string line = (active ? "ACTIVE:" : "OFFLINE:") + address;
      if (node_offline) {
        // The age is now minus the node's last-seen time. For example, now=1000 and seen=940 gives
        // "offline since 60 s".
        line += " (node " + node.name + " offline since " + std::to_string(now - node.seen) + " s)";
      }
      if (verbose) {
        // An unknown pending count prints "?" in text and leaves pending unset in JSON.
        line += " pending=" + (perch.pending ? std::to_string(*perch.pending) : std::string("?")) +
                " updated=" + std::to_string(perch.updated);
      }
      lines.say(line);
      if (ctx.json) {
        ListFacts facts;
        facts.id = address;
        facts.state = active ? "active" : "offline";
        facts.active = active;
        if (perch.pending) {
          facts.pending = static_cast<std::size_t>(*perch.pending);
        }
        facts.remote = ListFacts::Remote{node.name, node_offline};
        listed.push_back(list_object(facts));
      }
      ++shown;
    }
  }
  return shown;
}

int run_list(Context& ctx, const ListArgs& args) {
  // If the walk yields no value, it is treated as an empty list, so only remote perches or the "No
  // ..." line can follow.
  auto entries = walk(ctx.store());
  Lines lines;
  HolderCache holders(ctx.store());
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  std::size_t shown = 0;
  std::size_t failed = 0;
  for (const auto& entry : entries.value_or(std::vector<PerchEntry>{})) {
    auto state = activity(entry.perch, entry.record, &holders);
    try {
      // Turning the failure into an Error sends it to the handler below. The perch is then
      // reported and counted as failed, and the loop goes on with the next perch.
      if (state.failed) {
        throw Error(k_exit_system, "cannot tell whether perch '" + entry.perch.id + "' is active: " + state.why);
      }
      // Without --all, perches that are not alive are skipped silently; they count neither as
      // shown nor as failed.
      if (state.life != Life::alive && !args.all) {
        continue;
      }
      bool broken = entry.record.get() == nullptr;
      bool alive = state.life == Life::alive;
      if (ctx.json) {
        // A live perch is "active" even with a broken record. Only non-live perches split into
        // "broken" and "offline".
        listed.push_back(local_list_object(entry, state, alive ? "active" : broken ? "broken" : "offline"));
      }
      lines.say(list_line(entry, state, alive ? "ACTIVE:" : broken ? "BROKEN:" : "OFFLINE:", args.verbose));
      ++shown;
    } catch (const Error& e) {
      lines.say("vell: " + std::string(e.what()));
      ++failed;
    }
  }
  if (args.all) {
    try {
      shown += list_remote(ctx, lines, listed, args.verbose);
    } catch (const Error& e) {
      lines.say("vell: " + std::string(e.what()));
      ++failed;
    }
  }
  // The failure is raised after every line has been printed. ctx.document is then never set, so
  // --json prints no array for an incomplete listing.
  if (failed > 0) {
    throw Error(k_exit_system,
                std::to_string(failed) + " perch(es) could not be looked at; the list above is incomplete")
        .in_command("list");
  }
  // This counts shown perches after the failure check, so the hint only appears on a complete
  // listing.
  if (shown == 0) {
    lines.say(args.all ? "No perches." : "No online listeners. Pass --all to include offline.");
  }
  ctx.document = std::move(listed);
  return k_exit_ok;
}

// Ends one perch's listener and takes its ready marker away; only then
// does it say STOPPED.
void stop_perch(const Store& store, const Perch& perch) {
  end_listener(perch, psyche::listener_stop_wait_ms(perch));
  clear_ready(perch);
  journal(store).record("stopped", perch.id);
  say("STOPPED:" + perch.id);
}

int run_stop(Context& ctx, const StopArgs& args) {
  // This is true when both --all and an id are given, or when neither is. For example, "stop a
  // --all" gives true == true and is rejected.
  if (args.all == !args.id.empty()) {
    throw Error(k_exit_usage, "name one perch id, or pass --all", {"Run 'vell stop --help' to see how to call it."})
        .in_command("stop");
  }
  Store& store = ctx.store();
  if (!args.all) {
    require_valid_id("perch id", args.id);
    // check_root runs only on an existing store. Without a store, or without the named perch, stop
    // reports that nothing was running and exits 0.
    bool root = store.exists();
    if (root) {
      store.check_root();
    }
    auto perch = root ? store.find(args.id) : std::nullopt;
    if (!perch) {
      say("STOPPED:" + args.id + " (no such perch; nothing was running)");
      return k_exit_ok;
    }
    stop_perch(store, *perch);
    return k_exit_ok;
  }
  std::size_t failed = 0;
  // A failed walk stops nothing and still prints STOPPED:all.
  for (const auto& entry : walk(store).value_or(std::vector<PerchEntry>{})) {
    try {
      // Each perch is tried in turn; one failure does not keep the others from being stopped.
      stop_perch(store, entry.perch);
    } catch (const Error& e) {
      say("vell: " + std::string(e.what()));
      ++failed;
    }
  }
  if (failed > 0) {
    say("vell stop --all: " + std::to_string(failed) + " perch(es) could not be stopped; the others were");
    // After a partial failure the command still returns a system exit code, and STOPPED:all is not
    // printed.
    return k_exit_system;
  }
  say("STOPPED:all");
  return k_exit_ok;
}

// Runs the same steps as stop_perch, but a missing perch is an error through store.require rather
// than a no-op. With no id, resolve_own_id picks the caller's perch or fails with the given hint.
int run_reboot(Context& ctx, const RebootArgs& args) {
  Store& store = ctx.store();
  std::string id = resolve_own_id(store, args.id, "name the perch: vell reboot YOUR_PERCH_ID");
  Perch perch = store.require(id);
  end_listener(perch, psyche::listener_stop_wait_ms(perch));
  clear_ready(perch);
  journal(store).record("rebooted", perch.id);
  say("REBOOTED:" + id + " (listener ended; pending messages kept; start a fresh 'vell poll " + id + "')");
  return k_exit_ok;
}

} // namespace

// Each subcommand is added only when the filter wants it. Its arguments live in a shared_ptr
// captured by the callback, so the parser can fill them after this function returns. ctx is
// captured by reference and must outlive parsing.
void register_registry(CLI::App& app, Context& ctx, const CommandFilter& wanted) {
  if (wanted("setup")) {
    auto setup_args = std::make_shared<SetupArgs>();
    auto* setup = app.add_subcommand("setup", "Set up perch ID: its inbox, ready marker and record.");
    setup->footer("Prints READY:ID on standard error. The record names the process that ran 'vell setup'\n"
                  "as the holder (past any 'sh -c' wrapper, so an agent's tool call names the agent),\n"
                  "and the perch is listed ACTIVE while that process lives; a running 'vell poll ID' takes over as "
                  "holder. Running setup\n"
                  "again refreshes the marker and record and never touches pending messages. With\n"
                  "VELL_SESSION_ID set, the perch is recorded as that session's perch.");
    setup->add_option("id", setup_args->id, "perch id")->required();
    // The callback runs only when setup was parsed, and hands its exit code back through ctx.
    setup->callback([&ctx, setup_args] { ctx.exit_code = run_setup(ctx, *setup_args); });
  }

  if (wanted("list")) {
    auto list_args = std::make_shared<ListArgs>();
    auto* list = app.add_subcommand("list", "List perches with a live listener (on standard error).");
    list->footer("ACTIVE:ID for each perch with a ready marker and a live holder; workers are\n"
                 "indented under their parent. Prints nothing on standard output. A perch that cannot\n"
                 "be looked at is named with the reason, and the exit code is 3. --json also prints the\n"
                 "perches listed as one JSON array on standard output (see README), whatever --verbose.");
    list->add_flag("--verbose", list_args->verbose, "add pending=N and the perch record");
    list->add_flag("--all", list_args->all,
                   "include offline perches (OFFLINE:ID, BROKEN:ID) and those other nodes reported (ID@NODE)");
    add_json_flag(list, ctx);
    list->callback([&ctx, list_args] { ctx.exit_code = run_list(ctx, *list_args); });
  }

  if (wanted("stop")) {
    auto stop_args = std::make_shared<StopArgs>();
    auto* stop = app.add_subcommand("stop", "End a perch's listener and remove its ready marker.");
    stop->footer("Prints STOPPED:ID (STOPPED:all with --all). Pending messages are never deleted.\n"
                 "Only a process that holds the perch's listener lock and is named by its record is\n"
                 "signalled (SIGTERM, then SIGKILL after 3 s). When the perch, its lock or its record\n"
                 "cannot be read, or its listener does not end, it says so and exits 3 without STOPPED:.");
    // The id is optional at parse time; run_stop enforces that exactly one of an id or --all is
    // given.
    stop->add_option("id", stop_args->id, "perch id");
    stop->add_flag("--all", stop_args->all, "stop every perch");
    stop->callback([&ctx, stop_args] { ctx.exit_code = run_stop(ctx, *stop_args); });
  }

  if (wanted("reboot")) {
    auto reboot_args = std::make_shared<RebootArgs>();
    auto* reboot = app.add_subcommand("reboot", "End a perch's listener and clear its listener state.");
    reboot->footer("Keeps the inbox, so that a fresh 'vell poll' can take over. Without ID, the perch\n"
                   "of VELL_SESSION_ID.");
    // A missing id leaves the optional empty, which makes run_reboot resolve the caller's own
    // perch.
    reboot->add_option("id", reboot_args->id, "perch id (default: your own perch)");
    reboot->callback([&ctx, reboot_args] { ctx.exit_code = run_reboot(ctx, *reboot_args); });
  }
}

} // namespace vell
