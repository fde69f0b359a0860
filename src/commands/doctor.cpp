// doctor: what crashed processes and ended sessions left behind.
//
// Three steps. classify reads the store and changes nothing; report says what
// was found and what could not be looked at; fix, with --fix, repairs only
// what classify saw positively: a worker whose holder is known dead, a ready
// marker whose holder is known dead, a temporary file known to be left over.
// A perch that could not be read is named and left as it is.
#include "commands/common.hpp"
#include "core/error.hpp"
#include "core/inbox.hpp"
#include "core/lifecycle.hpp"
#include "os/clock.hpp"
#include "os/fs.hpp"

#include <algorithm>
#include <functional>

namespace vell {

struct DoctorArgs {
  bool fix = false;
};

namespace {

constexpr std::int64_t k_stale_tmp_seconds = 600;

struct Finding {
  PerchEntry entry;
  std::string why;
};

struct Leftover {
  std::string path;
  std::string why;
};

struct Findings {
  std::vector<Finding> stale;    // a ready marker, but the holder is dead
  std::vector<Finding> orphans;  // a worker whose holder is dead, in walk order
  std::vector<Finding> stranded; // a live worker whose parent perch is gone
  std::vector<Finding> broken;   // a record that is missing or malformed, and no listener
  std::vector<Finding> remains;  // an empty worker directory a stopped sweep left
  std::vector<Leftover> temporaries;
  std::vector<std::string> failures; // what could not be looked at
  std::vector<std::string> on_fifo;  // listeners woken through their FIFO: worth knowing, no problem

  std::size_t problems() const {
    return stale.size() + orphans.size() + stranded.size() + broken.size() + remains.size() + temporaries.size();
  }
};

// Names in a directory; none when it does not exist. Error(system) otherwise.
std::vector<std::string> names_in(const std::string& dir) {
  auto names = os::list_dir(dir);
  if (!names) {
    if (names.error() == std::errc::no_such_file_or_directory) {
      return {};
    }
    throw_system("list", dir, names.error());
  }
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

// Why the file at `path` is a leftover, or nothing when it is not (or is gone).
std::optional<std::string> leftover(const std::string& path, bool body) {
  auto info = os::file_info(path);
  if (!info) {
    throw_system("inspect", path, info.error());
  }
  if (info->kind != os::FileKind::regular) {
    return std::nullopt;
  }
  // A body still linked elsewhere is a filed message whose temporary name
  // was not removed: a second name, known for one at once, whatever its age.
  if (body && info->links > 1) {
    return "a second name of a filed message";
  }
  if (os::unix_now() - info->mtime_s > k_stale_tmp_seconds) {
    return "older than " + std::to_string(k_stale_tmp_seconds / 60) + " minutes";
  }
  return std::nullopt;
}

// Temporary files a crashed or failed writer left: bodies in tmp/ and
// records being replaced.
void find_leftovers(const Perch& perch, Findings& out) {
  for (const auto& name : names_in(perch.tmp())) {
    std::string path = perch.tmp() + "/" + name;
    if (auto why = leftover(path, true)) {
      out.temporaries.push_back({path, *why});
    }
  }
  for (const auto& name : names_in(perch.dir)) {
    std::string path = perch.dir + "/" + name;
    if (name.find(".tmp.") != std::string::npos) {
      if (auto why = leftover(path, false)) {
        out.temporaries.push_back({path, *why});
      }
    }
  }
}

// Pending messages of a worker; none when its inbox is already gone (the
// remains of a sweep that stopped halfway).
std::size_t pending_count(const Perch& perch) {
  auto inbox = os::is_directory(perch.inbox());
  if (!inbox.ok()) {
    throw_system("inspect", perch.inbox(), inbox.error());
  }
  return *inbox ? pending_messages(perch).size() : 0;
}

void classify_perch(const Store& store, const PerchEntry& entry, HolderCache& holders, Findings& out) {
  if (empty_remains(entry)) {
    out.remains.push_back({entry, "an empty worker directory, left by a sweep that stopped"});
    return;
  }
  find_leftovers(entry.perch, out);
  Liveness holder = holder_liveness(entry.perch, entry.record, &holders);
  if (holder.failed) {
    throw Error(k_exit_system, "cannot check perch '" + entry.perch.id + "': " + holder.why);
  }
  if (holder.listening) {
    auto fifo = os::exists(entry.perch.wake());
    if (!fifo.ok()) {
      throw_system("inspect", entry.perch.wake(), fifo.error());
    }
    if (*fifo) {
      out.on_fifo.push_back(entry.perch.id);
    }
  }
  if (entry.is_worker()) {
    auto parent = worker_parent_perch(store, entry);
    if (holder.life == Life::dead) {
      std::string why = holder.why + (parent ? "" : "; its parent perch is gone");
      out.orphans.push_back({entry, why + "; " + std::to_string(pending_count(entry.perch)) + " pending"});
    } else if (holder.life == Life::alive && !parent) {
      out.stranded.push_back({entry, "its parent perch is gone, but " + holder.why});
    } else if (holder.life == Life::unknown) {
      out.broken.push_back({entry, holder.why});
    }
    return;
  }
  if (holder.life == Life::unknown) {
    out.broken.push_back({entry, holder.why});
    return;
  }
  if (holder.life == Life::dead) {
    auto ready = os::exists(entry.perch.ready());
    if (!ready.ok()) {
      throw_system("inspect", entry.perch.ready(), ready.error());
    }
    if (*ready) {
      out.stale.push_back({entry, "ready marker, but " + holder.why});
    }
  }
}

Findings classify(const Store& store, const std::vector<PerchEntry>& entries) {
  Findings findings;
  HolderCache holders;
  for (const auto& entry : entries) {
    try {
      classify_perch(store, entry, holders, findings);
    } catch (const Error& e) {
      findings.failures.push_back(e.what());
    }
  }
  return findings;
}

void report(const Findings& f) {
  Lines lines;
  for (const auto& s : f.stale) {
    lines.say("stale listener: " + s.entry.perch.id + " (" + s.why + ")");
  }
  if (!f.orphans.empty()) {
    lines.say("orphan worker perches detected: " + std::to_string(f.orphans.size()));
    for (const auto& o : f.orphans) {
      lines.say("  " + o.entry.perch.id + " (" + o.why + ")");
    }
  }
  for (const auto& s : f.stranded) {
    lines.say("live worker without a parent: " + s.entry.perch.id + " (" + s.why + "); never swept while it lives");
  }
  for (const auto& b : f.broken) {
    lines.say("broken record: " + b.entry.perch.id + ": " + b.why);
  }
  for (const auto& r : f.remains) {
    lines.say("leftover worker directory: " + r.entry.perch.dir + " (" + r.why + ")");
  }
  for (const auto& t : f.temporaries) {
    lines.say("leftover temporary file: " + t.path + " (" + t.why + ")");
  }
  for (const auto& id : f.on_fifo) {
    lines.say("listener on its wake-up FIFO: " + id +
              " (no inotify instance was free; it wakes for every message filed through vell, but not for files put "
              "into its inbox by hand)");
  }
  for (const auto& failure : f.failures) {
    lines.say("vell doctor: " + failure);
  }
}

// Repairs what classify found; returns how many repairs failed, each named.
std::size_t fix(const Store& store, const Findings& f) {
  std::size_t failed = 0;
  auto attempt = [&](const std::string& what, const std::function<void()>& repair) {
    try {
      repair();
    } catch (const Error& e) {
      say("vell doctor: could not " + what + ": " + e.what());
      ++failed;
    }
  };
  for (const auto& s : f.stale) {
    attempt("remove the stale ready marker of " + s.entry.perch.id, [&] {
      // A listener may have started since: its marker is not stale.
      auto again = holder_liveness(s.entry.perch, read_record(s.entry.perch));
      if (again.failed) {
        throw Error(k_exit_system, "cannot check it again: " + again.why);
      }
      if (again.life != Life::dead) {
        say("left alone: " + s.entry.perch.id + " is held again (" + again.why + ")");
        return;
      }
      clear_ready(s.entry.perch);
      say("fixed: removed the stale ready marker of " + s.entry.perch.id);
    });
  }
  // Deepest first: a worker's own orphaned workers go into it before it goes.
  for (auto o = f.orphans.rbegin(); o != f.orphans.rend(); ++o) {
    attempt("sweep orphan " + o->entry.perch.id, [&] {
      auto result = sweep_worker(store, o->entry, SweepMode::orphan);
      if (!result.kept_aside.empty()) {
        say("fixed: swept orphan " + o->entry.perch.id + "; its messages are kept in " + result.kept_aside);
      } else {
        say("fixed: swept orphan " + o->entry.perch.id + "; " + std::to_string(result.moved) +
            " message(s) moved to its parent");
      }
      tell_parent_psyche(store, o->entry, result, "vell doctor: ");
    });
  }
  for (const auto& r : f.remains) {
    attempt("remove " + r.entry.perch.dir, [&] {
      if (remove_empty_remains(r.entry)) {
        say("fixed: removed " + r.entry.perch.dir);
      } else {
        say("left alone: " + r.entry.perch.dir + " is no longer empty");
      }
    });
  }
  for (const auto& t : f.temporaries) {
    attempt("remove " + t.path, [&] {
      if (auto ec = os::remove_file(t.path)) {
        throw_system("remove", t.path, ec);
      }
      say("fixed: removed " + t.path);
    });
  }
  for (const auto& s : f.stranded) {
    say("left alone: live worker " + s.entry.perch.id + " (it is swept once its holder has ended)");
  }
  for (const auto& b : f.broken) {
    say("left alone: broken record of " + b.entry.perch.id + " (repair or remove " + b.entry.perch.record() +
        " by hand)");
  }
  return failed;
}

int run_doctor(Context& ctx, const DoctorArgs& args) {
  Store& store = ctx.store();
  auto entries = walk(store);
  if (!entries) {
    say("vell doctor: no state root at " + store.root() + "; nothing to check");
    return k_exit_ok;
  }
  Findings findings = classify(store, *entries);
  report(findings);
  std::size_t problems = findings.problems();
  if (!args.fix) {
    if (!findings.failures.empty()) {
      say("vell doctor: " + std::to_string(findings.failures.size()) +
          " perch(es) could not be checked; the report above is incomplete");
      return k_exit_system;
    }
    if (problems == 0) {
      say("vell doctor: all perches healthy");
      return k_exit_ok;
    }
    say("vell doctor: " + std::to_string(problems) + " problem(s) found; run 'vell doctor --fix' to repair");
    return k_exit_not_found;
  }
  std::size_t failed = fix(store, findings);
  if (failed > 0 || !findings.failures.empty()) {
    say("vell doctor: " + std::to_string(failed + findings.failures.size()) +
        " problem(s) could not be checked or repaired; everything they concern was kept");
    return k_exit_system;
  }
  if (!findings.stranded.empty() || !findings.broken.empty()) {
    return k_exit_not_found;
  }
  say(problems == 0 ? "vell doctor: all perches healthy"
                    : "vell doctor: " + std::to_string(problems) + " problem(s) fixed");
  return k_exit_ok;
}

} // namespace

void register_doctor(CLI::App& app, Context& ctx, const CommandFilter& wanted) {
  if (!wanted("doctor")) {
    return;
  }
  auto doctor_args = std::make_shared<DoctorArgs>();
  auto* doctor = app.add_subcommand("doctor", "Find stale listeners, orphan worker perches, broken records.");
  doctor->footer("Read-only unless --fix. Exit 0 when healthy or everything was fixed, 1 when problems\n"
                 "were found (or remain that --fix leaves alone), 3 when something could not be checked\n"
                 "or repaired. --fix removes stale ready markers and leftover temporary files, and sweeps\n"
                 "orphan worker perches (no listener, holder known dead): their pending messages move to\n"
                 "the parent's inbox (or, without a parent, are kept under ROOT/orphaned/), never\n"
                 "deleted. A live worker, or one whose state cannot be read, is never touched.");
  doctor->add_flag("--fix", doctor_args->fix, "repair what was found");
  doctor->callback([&ctx, doctor_args] { ctx.exit_code = run_doctor(ctx, *doctor_args); });
}

} // namespace vell
