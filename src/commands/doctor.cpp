// doctor: what crashed processes and ended sessions left behind.
//
// Three steps. classify (core/diagnosis, which top shares) reads the store
// and changes nothing; report says what was found and what could not be
// looked at; fix, with --fix, repairs only what classify saw positively: a
// worker whose holder is known dead, a ready marker whose holder is known
// dead, a temporary file known to be left over. A perch that could not be
// read is named and left as it is.
#include "commands/common.hpp"
#include "core/diagnosis.hpp"
#include "core/error.hpp"
#include "core/journal.hpp"
#include "core/lifecycle.hpp"
#include "os/fs.hpp"

#include <functional>

namespace vell {

namespace {

// The flags of one doctor run. register_doctor keeps them in a shared_ptr that the callback
// captures by value, so they outlive the registering call and CLI11 can fill them while parsing.
struct DoctorArgs {
  bool fix = false;
};

// Says every finding on standard error in a fixed order: stale listeners, orphans, stranded
// workers, broken records, leftover directories, temporary files, FIFO listeners, and last the
// failures classify met. Everything goes through one Lines, and its destructor writes the gathered
// text when report returns.
void report(const Findings& f) {
  Lines lines;
  for (const auto& s : f.stale) {
    lines.say("stale listener: " + s.entry.perch.id + " (" + s.why + ")");
  }
  // Only orphans get a header line with their count, and only when there is at least one. The
  // other kinds are one line per finding with no header.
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
  for (const auto& entry : f.on_fifo) {
    lines.say("listener on its wake-up FIFO: " + entry.perch.id +
              " (no inotify instance was free; it wakes for every message filed through vell, but not for files put "
              "into its inbox by hand)");
  }
  for (const auto& failure : f.failures) {
    lines.say("vell doctor: " + failure.error);
  }
}

// What --fix did, besides saying it.
struct Repairs {
  // One object per repair, {id, path, action, moved, kept_aside}, which doctor_document copies as
  // it stands into "fixed".
  nlohmann::ordered_json fixed = nlohmann::ordered_json::array();
  nlohmann::ordered_json left_alone = nlohmann::ordered_json::array();
  // Failures of the repairs themselves. They are kept apart from classify's own, and
  // doctor_document joins the two only in its "failures" list.
  std::vector<Failure> failures;

  // Says "fixed: LINE" on standard error at once and records the repair. moved is null unless
  // given, and only an orphan sweep gives it. kept_aside is null when empty, through
  // string_or_null.
  void done(const std::string& id, const std::string& path, const char* action, const std::string& line,
            std::optional<std::size_t> moved = std::nullopt, const std::string& kept_aside = "") {
    say("fixed: " + line);
    fixed.push_back({{"id", id},
                     {"path", path},
                     {"action", action},
                     {"moved", moved ? nlohmann::ordered_json(*moved) : nullptr},
                     {"kept_aside", string_or_null(kept_aside)}});
  }
  // The counterpart of done for something deliberately not repaired. The document gets the short
  // `why`, and standard error gets the fuller line.
  void leave(const std::string& id, const std::string& path, const std::string& line, const std::string& why) {
    say("left alone: " + line);
    left_alone.push_back({{"id", id}, {"path", path}, {"why", why}});
  }
};

// Repairs what classify found, naming each repair that failed.
Repairs fix(const Store& store, const Findings& f) {
  Repairs repairs;
  // Runs one repair. An Error it throws is said on standard error and recorded as a failure of
  // stage "fix" under the perch's id, and the loops then go on with the next finding, so one
  // failed repair does not stop the rest. Only Error is caught here.
  auto attempt = [&](const std::string& id, const std::string& what, const std::function<void()>& repair) {
    try {
      repair();
    } catch (const Error& e) {
      say("vell doctor: could not " + what + ": " + e.what());
      repairs.failures.push_back({"fix", id, "could not " + what + ": " + e.what()});
    }
  };
  for (const auto& s : f.stale) {
    const Perch& perch = s.entry.perch;
    attempt(perch.id, "remove the stale ready marker of " + perch.id, [&] {
      // A listener may have started since: its marker is not stale.
      auto again = holder_liveness(perch, read_record(perch));
      // When the check itself fails, the throw becomes a recorded failure through attempt. The
      // marker is then kept, not removed on a guess.
      if (again.failed) {
        throw Error(k_exit_system, "cannot check it again: " + again.why);
      }
      // Only a holder known dead lets the marker go. An alive holder, or one of unknown life, is
      // recorded as left alone instead.
      if (again.life != Life::dead) {
        repairs.leave(perch.id, perch.dir, perch.id + " is held again (" + again.why + ")", "held again: " + again.why);
        return;
      }
      clear_ready(perch);
      repairs.done(perch.id, perch.dir, "removed_ready_marker", "removed the stale ready marker of " + perch.id);
    });
  }
  // Deepest first: a worker's own orphaned workers go into it before it goes.
  for (auto o = f.orphans.rbegin(); o != f.orphans.rend(); ++o) {
    const Perch& perch = o->entry.perch;
    attempt(perch.id, "sweep orphan " + perch.id, [&] {
      // A non-empty kept_aside means the messages were put aside at that path rather than moved to
      // the parent. Either way `moved` is the count reported.
      auto result = sweep_worker(store, o->entry, SweepMode::orphan);
      if (!result.kept_aside.empty()) {
        repairs.done(perch.id, perch.dir, "swept_orphan",
                     "swept orphan " + perch.id + "; its messages are kept in " + result.kept_aside, result.moved,
                     result.kept_aside);
      } else {
        repairs.done(perch.id, perch.dir, "swept_orphan",
                     "swept orphan " + perch.id + "; " + std::to_string(result.moved) +
                         " message(s) moved to its parent",
                     result.moved);
      }
      // Runs only after sweep_worker returned. Its own failures are said on standard error with
      // the prefix and never recorded here, so the sweep counts as fixed either way.
      tell_parent_psyche(store, o->entry, result, "vell doctor: ");
    });
  }
  for (const auto& r : f.remains) {
    const Perch& perch = r.entry.perch;
    attempt(perch.id, "remove " + perch.dir, [&] {
      // remove_empty_remains returning false means the directory gained content since classify.
      // That is recorded as left alone, not as a failure, and the journal entry is written only
      // when the directory was removed.
      if (remove_empty_remains(r.entry)) {
        journal(store).record("removed", perch.id, {{"why", "the empty directory a stopped sweep left"}});
        repairs.done(perch.id, perch.dir, "removed_directory", "removed " + perch.dir);
      } else {
        repairs.leave(perch.id, perch.dir, perch.dir + " is no longer empty", "no longer empty");
      }
    });
  }
  for (const auto& t : f.temporaries) {
    attempt(t.id, "remove " + t.path, [&] {
      // os::remove_file reports through an error code. throw_system turns a non-zero code into an
      // Error, which attempt records.
      if (auto ec = os::remove_file(t.path)) {
        throw_system("remove", t.path, ec);
      }
      repairs.done(t.id, t.path, "removed_file", "removed " + t.path);
    });
  }
  // Stranded workers and broken records are never repaired: they only go to left_alone. run_doctor
  // turns their presence into exit k_exit_not_found even after a --fix that did everything else.
  for (const auto& s : f.stranded) {
    const Perch& perch = s.entry.perch;
    repairs.leave(perch.id, perch.dir, "live worker " + perch.id + " (it is swept once its holder has ended)",
                  "a live worker; it is swept once its holder has ended");
  }
  for (const auto& b : f.broken) {
    const Perch& perch = b.entry.perch;
    repairs.leave(perch.id, perch.dir,
                  "broken record of " + perch.id + " (repair or remove " + perch.record() + " by hand)",
                  "a broken record; repair or remove " + perch.record() + " by hand");
  }
  return repairs;
}

// One {id, path, why} per finding, in the findings' order. No findings gives an empty array, never
// null.
nlohmann::ordered_json finding_objects(const std::vector<Finding>& findings) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& f : findings) {
    list.push_back({{"id", f.entry.perch.id}, {"path", f.entry.perch.dir}, {"why", f.why}});
  }
  return list;
}

// The document of `doctor --json`: every key always there, so that a
// caller reads an empty list, never a missing key.
nlohmann::ordered_json doctor_document(bool fix_asked, const Findings& f, const Repairs& repairs) {
  nlohmann::ordered_json doc;
  doc["fix"] = fix_asked;
  doc["stale_listeners"] = finding_objects(f.stale);
  auto orphans = nlohmann::ordered_json::array();
  for (const auto& o : f.orphans) {
    // A parent that is not known shows as null. A pending count that was not taken shows as 0, the
    // same as an empty inbox.
    orphans.push_back({{"id", o.entry.perch.id},
                       {"path", o.entry.perch.dir},
                       {"why", o.why},
                       {"parent", o.parent ? nlohmann::ordered_json(*o.parent) : nullptr},
                       {"pending", o.pending.value_or(0)}});
  }
  doc["orphan_workers"] = std::move(orphans);
  doc["stranded_workers"] = finding_objects(f.stranded);
  doc["broken_records"] = finding_objects(f.broken);
  doc["leftover_directories"] = finding_objects(f.remains);
  auto files = nlohmann::ordered_json::array();
  for (const auto& t : f.temporaries) {
    files.push_back({{"id", t.id}, {"path", t.path}, {"why", t.why}});
  }
  doc["leftover_files"] = std::move(files);
  auto fifo = nlohmann::ordered_json::array();
  for (const auto& entry : f.on_fifo) {
    fifo.push_back({{"id", entry.perch.id}, {"path", entry.perch.wake()}});
  }
  doc["fifo_listeners"] = std::move(fifo);
  doc["fixed"] = repairs.fixed;
  doc["left_alone"] = repairs.left_alone;
  auto failures = nlohmann::ordered_json::array();
  // Failures of classify come first, then those of the repairs. Each has its stage, its error and
  // an id that may be null.
  for (const auto* list : {&f.failures, &repairs.failures}) {
    for (const auto& failure : *list) {
      failures.push_back({{"stage", failure.stage},
                          {"id", failure.id ? nlohmann::ordered_json(*failure.id) : nullptr},
                          {"error", failure.error}});
    }
  }
  std::size_t failed = failures.size();
  doc["failures"] = std::move(failures);
  // problems is counted from the findings, which fix only reads, so it is the count before
  // repairs. A --fix that removed 2 stale markers still reports problems 2, fixed 2, and healthy
  // false.
  doc["summary"] = {{"healthy", f.problems() == 0 && failed == 0},
                    {"problems", f.problems()},
                    {"fixed", repairs.fixed.size()},
                    {"left_alone", repairs.left_alone.size()},
                    {"failures", failed}};
  return doc;
}

// Walks the store, classifies, reports, optionally repairs, and builds the JSON document. It then
// chooses the exit code: k_exit_ok, k_exit_not_found for problems that remain or were only found,
// and k_exit_system when something could not be checked or repaired.
int run_doctor(Context& ctx, const DoctorArgs& args) {
  Store& store = ctx.store();
  auto entries = walk(store);
  // No state root is not an error. The document still carries every key, with empty lists and fix
  // set as asked, and the exit is k_exit_ok.
  if (!entries) {
    say("vell doctor: no state root at " + store.root() + "; nothing to check");
    ctx.document = doctor_document(args.fix, Findings{}, Repairs{});
    return k_exit_ok;
  }
  Findings findings = classify(store, *entries);
  report(findings);
  std::size_t problems = findings.problems();
  // Without --fix an empty Repairs keeps "fixed" and "left_alone" as empty arrays in the document.
  Repairs repairs = args.fix ? fix(store, findings) : Repairs{};
  // The document is made before the exit code is chosen, so --json has it on every return below.
  ctx.document = doctor_document(args.fix, findings, repairs);
  if (!args.fix) {
    // Perches that could not be checked outrank problems found: the exit is k_exit_system even
    // when problems were also found, because the report is incomplete.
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
  std::size_t failed = repairs.failures.size();
  // The count joins repair failures and perches that could not be checked. For example, 1 failed
  // sweep and 2 unreadable perches are said as "3 problem(s)".
  if (failed > 0 || !findings.failures.empty()) {
    say("vell doctor: " + std::to_string(failed + findings.failures.size()) +
        " problem(s) could not be checked or repaired; everything they concern was kept");
    return k_exit_system;
  }
  // The "left alone:" lines already named what remains, so no summary line is said here.
  if (!findings.stranded.empty() || !findings.broken.empty()) {
    return k_exit_not_found;
  }
  // The count comes from classify, before the repairs.
  say(problems == 0 ? "vell doctor: all perches healthy"
                    : "vell doctor: " + std::to_string(problems) + " problem(s) fixed");
  return k_exit_ok;
}

} // namespace

void register_doctor(CLI::App& app, Context& ctx, const CommandFilter& wanted) {
  // Nothing is registered unless the filter names "doctor".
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
                 "deleted. A live worker, or one whose state cannot be read, is never touched.\n"
                 "--json also prints the findings, repairs and a summary as one JSON object (see README).");
  doctor->add_flag("--fix", doctor_args->fix, "repair what was found");
  add_json_flag(doctor, ctx);
  // ctx is captured by reference, so the Context must outlive the parsing of the app. The
  // callback's result becomes the exit code.
  doctor->callback([&ctx, doctor_args] { ctx.exit_code = run_doctor(ctx, *doctor_args); });
}

} // namespace vell
