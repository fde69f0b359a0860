// The Psyche's context with the stand-in agent: the project Self works in,
// found from its perch record's cwd; the envelope the agent saves, routed
// into the project's file; the baseline blocks a run's first input and a
// change of project bring; psyche-download --project; and echo communes
// after a clear, a compact, an orphan's teardown or by hand.
#include "psyche_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace vell_behaviour {
namespace {

// The Psyche fixture, with the saving of a context file through the
// stand-in, records written by hand, git, and a footprint to compare.
class PsycheContextTest : public PsycheTest {
protected:
  void SetUp() override {
    PsycheTest::SetUp();
    // The fixtures directory must exist before any save() writes into it; create_directory fails
    // when it is already there, so a leftover directory stops the test here rather than mixing old
    // fixtures in.
    ASSERT_TRUE(fs::create_directory(fixtures()));
    // The last save a stop asks for writes the context as it stands: what
    // the cases save is what the next run starts from.
    m_run_env = {{"STANDIN_WHEN_INPUT_HAS", "INIT_SIGNOFF"}, {"STANDIN_WHEN_DIRECTIVES", "resave"}};
  }

  // Fixture files live in the home but are left out of footprint()'s outside snapshot, so writing
  // them never counts as a change.
  fs::path fixtures() const { return home() / "fixtures"; }
  fs::path live_file(const std::string& self = k_self) const { return agent_dir(self) / "live_context.md"; }
  // Each Self has its own file inside a project directory that several Selves can share:
  // project_file("repo", "r1") is root()/projects/repo/r1.md.
  fs::path project_file(const std::string& name, const std::string& self = k_self) const {
    return root() / "projects" / name / (self + ".md");
  }

  // A line for a message that has the stand-in replace SELF's context file
  // with exactly `bytes` (kept in a fixture file).
  std::string save(const std::string& bytes, const std::string& self = k_self) {
    // The pre-increment numbers fixtures from 1.txt upward, so every call gets a fresh file and a
    // directive built earlier still points at the bytes it was built with; a failed write is only
    // an EXPECT because a line is returned either way.
    fs::path file = fixtures() / (std::to_string(++m_fixtures) + ".txt");
    EXPECT_TRUE(write_file(file, bytes)) << file;
    // The directive ends in a newline, so a caller can append it to other message text, as the
    // baseline test does after "input N\n".
    return "STANDIN copy " + file.string() + " agents/" + self + "/live_context.md\n";
  }

  // Writes SELF's record by hand, held by this test process (so that Self
  // never looks gone), with `cwd_member` (say `"cwd":"/x"`, or empty for no
  // cwd) as its last member, byte for byte.
  testing::AssertionResult write_record(const std::string& self, const std::string& cwd_member) const {
    // The pid alone could be reused; pairing it with this process's start time is what the record
    // needs to name this test process, and without a start time no record is written at all.
    auto start = process_start_time(::getpid());
    if (!start) {
      return testing::AssertionFailure() << "no start time of this process";
    }
    std::string record = R"({"vell_id":")" + self + R"(","pid":)" + std::to_string(::getpid()) + R"(,"pid_start":)" +
                         std::to_string(*start) +
                         R"(,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"","state":"listener")" +
                         (cwd_member.empty() ? "" : "," + cwd_member) + "}";
    // This overwrites the record that setup_in wrote earlier, so a case can set Self up normally
    // and then replace only its cwd.
    if (!write_file(perch_dir(self) / "info.json", record)) {
      return testing::AssertionFailure() << "cannot write the record of " << self;
    }
    return testing::AssertionSuccess();
  }

  // The path is pasted in unescaped, so its bytes reach the record as they are, including a
  // trailing "/." or "/..", or a byte that is not UTF-8.
  static std::string cwd_member(const fs::path& dir) { return R"("cwd":")" + dir.string() + R"(")"; }

  testing::AssertionResult git_in(const fs::path& dir, std::vector<std::string> args) const {
    // Running `sh -c 'exec git "$@"' git ARGS...` makes "git" the shell's $0 and passes every
    // argument through unchanged; git_in(repo, {"init", "-q"}) runs git init -q with repo as its
    // working directory.
    args.insert(args.begin(), {"-c", "exec git \"$@\"", "git"});
    auto opts = options("/bin/sh", std::move(args));
    opts.working_dir = dir.string();
    std::string error;
    // Git gets no standard input; the call fails when git could not be run or exited with a
    // non-zero status, and the message carries both the runner's error and git's stderr.
    auto result = vell_test::run_to_completion(opts, std::nullopt, error, k_liveness);
    if (!result || !result->status.success()) {
      return testing::AssertionFailure() << "git in " << dir << ": " << error << (result ? result->err : "");
    }
    return testing::AssertionSuccess();
  }

  vell_test::Output download_project(const std::string& self = k_self) const {
    // psyche-download with --project prints Self's saved project slice; the tests expect exit
    // k_exit_ok with the file's bytes, or k_exit_not_found with nothing printed when Self's cwd
    // gives no project file.
    return vell({"live", "psyche-download", self, "--project"});
  }

  // What bad input must leave alone: the home outside the state root (it
  // holds every directory a case points a cwd at), and in the state root
  // everything but projects/, agents/SELF, the Psyche's perch and history/.
  // A snapshot reads every file: `unread` names those of the home it must
  // not read.
  struct Footprint {
    std::string outside;
    // The snapshot of the state root without projects/, agents/SELF, the Psyche's perch, history/
    // and journal/.
    std::string inside;
  };

  Footprint footprint(const std::string& self, const std::vector<std::string>& unread = {}) const {
    // These three are always skipped; `unread` adds paths such as a sparse 8 GiB file or a named
    // pipe, which the snapshot would otherwise open and read.
    std::vector<std::string> outside = {"state", "standin-log", "fixtures"};
    outside.insert(outside.end(), unread.begin(), unread.end());
    return {
        tree_snapshot(home(),
                      [&](const std::string& path) { return path.starts_with("psyche-run-") || below(path, outside); }),
        tree_snapshot(root(), [&](const std::string& path) {
          // The Psyche's perch is vellery/SELF-psyche, so only this Self's Psyche may change; a
          // change under another Self's perch would show as a difference.
          return below(path, {"projects", "agents/" + self, "vellery/" + self + "-psyche", "history", "journal"});
        })};
  }

  static testing::AssertionResult same_footprint(const Footprint& before, const Footprint& after) {
    // Both halves are compared, and either one changing fails the check with every changed line
    // listed under where it was found.
    std::string changed = difference("outside the state root", before.outside, after.outside) +
                          difference("in the state root", before.inside, after.inside);
    if (!changed.empty()) {
      return testing::AssertionFailure() << changed;
    }
    return testing::AssertionSuccess();
  }

private:
  // True when `path` is one of `dirs` or lies below one.
  static bool below(const std::string& path, const std::vector<std::string>& dirs) {
    return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
      // Checking the character after the prefix keeps sibling names apart: below("projects/a",
      // {"projects"}) is true, while below("projectsX", {"projects"}) is false. When path equals
      // dir the first test short-circuits, so the index is only read on a longer path and always
      // stays in range.
      return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
    });
  }

  static std::string difference(const std::string& where, const std::string& before, const std::string& after) {
    // A snapshot is treated as a set of lines, so line order and repeated lines do not matter; one
    // edited line shows up twice, once as gone and once as new.
    auto set_of = [](const std::string& text) {
      std::set<std::string> all;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        all.insert(line);
      }
      return all;
    };
    auto was = set_of(before);
    auto is = set_of(after);
    std::string text;
    for (const auto& line : was) {
      if (!is.contains(line)) {
        text += "  gone or changed " + where + ": " + line + "\n";
      }
    }
    for (const auto& line : is) {
      if (!was.contains(line)) {
        text += "  new or changed " + where + ": " + line + "\n";
      }
    }
    return text;
  }

  // Counts saves across the whole test, so fixture names never repeat even when several cases
  // share one fixture.
  int m_fixtures = 0;
};

// The files in `dir`, with their contents.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // Using the error_code overloads means a missing `dir` gives an empty map instead of throwing,
  // and the map is ordered by file name; a file that cannot be read still appears, with
  // "(unreadable)" as its contents.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    files[it->path().filename().string()] = read_file(it->path()).value_or("(unreadable)");
  }
  return files;
}

// Every file named `name` below `dir`.
std::vector<std::string> found_below(const fs::path& dir, const std::string& name) {
  std::vector<std::string> found;
  std::error_code ec;
  // Walks the whole tree; the test uses an empty result to show that no SELF.md was written
  // anywhere under projects/.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == name) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

std::string envelope(const std::string& live, const std::string& project) {
  // The project slice is indented by two spaces and followed by a blank line; the routing cases
  // still expect the project file to hold just "project notes of r1\n", so the surrounding
  // whitespace is expected to be trimmed to one final newline.
  return "<live-context>\n" + live + "\n</live-context>\n\n<project-context>\n  " + project +
         "\n\n</project-context>\n";
}

// ---------------------------------------------------------------------------
// Which project, and where its slice goes

TEST_F(PsycheContextTest, TheProjectSliceGoesToTheProjectOfSelfsWorkingDirectory) {
  const fs::path code = home() / "code";
  const fs::path repo = code / "repo";
  const fs::path inner = repo / "vendor" / "inner";
  const fs::path plain = home() / "notes" / "plain";
  const fs::path elsewhere = home() / "elsewhere";
  // Every directory a case points Self at lies under the home, so footprint()'s outside snapshot
  // watches all of them.
  for (const auto& dir : {repo / "src" / "deep", inner / "lib", plain, elsewhere}) {
    fs::create_directories(dir);
  }
  ASSERT_TRUE(git_in(repo, {"init", "-q"}));
  ASSERT_TRUE(git_in(inner, {"init", "-q"}));
  // The commit gives HEAD something for the detached linked work tree to check out; the identity
  // is passed with -c so no git configuration is needed.
  ASSERT_TRUE(git_in(repo, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty",
                            "-m", "start"}));
  ASSERT_TRUE(git_in(repo, {"worktree", "add", "-q", "--detach", (code / "linked").string()}));
  // A linked work tree marks itself with a .git file rather than a directory, so this case checks
  // that a .git file counts as the top of a work tree.
  ASSERT_TRUE(fs::is_regular_file(code / "linked" / ".git")) << "a linked work tree's .git is a file";
  fs::create_directories(code / "linked" / "sub");
  // repo/out is a link inside the work tree that points outside it, used by the r6 case.
  fs::create_directory_symlink(elsewhere, repo / "out");

  struct Case {
    const char* name;
    std::string self;
    // Prepares Self's perch and record for the case; a false result stops the loop before a run
    // starts.
    std::function<testing::AssertionResult()> place;
    std::string project;
  };
  const std::vector<Case> cases = {
      {"a subdirectory of a work tree: its top", "r1", [&] { return setup_in(repo / "src" / "deep", "r1"); }, "repo"},
      {"a repository inside another: the inner one", "r2", [&] { return setup_in(inner / "lib", "r2"); }, "inner"},
      {"a linked work tree: its own top", "r3", [&] { return setup_in(code / "linked" / "sub", "r3"); }, "linked"},
      {"in no work tree: the directory itself", "r4", [&] { return setup_in(plain, "r4"); }, "plain"},
      {"'..' in the recorded cwd: resolved", "r5",
       [&] {
         // The path climbs four levels from repo/src/deep (deep, src, repo, code) back to the home
         // and then goes down to notes/plain, so the expected project is "plain" and not anything
         // inside the repository.
         EXPECT_TRUE(setup_in(work_dir(), "r5"));
         return write_record("r5", cwd_member(repo / "src" / "deep" / ".." / ".." / ".." / ".." / "notes" / "plain"));
       },
       "plain"},
      {"a link out of the work tree: where it points", "r6",
       [&] {
         EXPECT_TRUE(setup_in(work_dir(), "r6"));
         // The expected project "elsewhere" shows the link is followed to its target before a work
         // tree is looked for, even though the link itself sits inside repo.
         return write_record("r6", cwd_member(repo / "out"));
       },
       "elsewhere"},
  };
  // Each case uses its own Self (r1 to r6), so no run, record or project file carries over from
  // one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.place());
    auto run = start_ready_run(c.self);
    ASSERT_NE(run, nullptr);
    // Taken after the run is ready and before the message, so it covers only what handling the
    // save touches.
    auto before = footprint(c.self);
    const std::string body = save(envelope("live notes of " + c.self, "project notes of " + c.self), c.self);
    ASSERT_TRUE(send("alice", body, c.self + "-psyche"));
    ASSERT_TRUE(wait_handled(c.self));
    EXPECT_TRUE(same_footprint(before, footprint(c.self)));

    auto invs = invocations_of(c.self);
    // Exactly one invocation: the run is still going, so the stop's last save has not yet been
    // asked for.
    ASSERT_EQ(invs.size(), 1u);
    // The first input of a run carries both baseline blocks; project_block(c.project) has no saved
    // text because this project has no file yet.
    EXPECT_EQ(invs[0].input, live_block() + project_block(c.project) + message_input("alice", body));
    EXPECT_EQ(read_file(project_file(c.project, c.self)), "project notes of " + c.self + "\n");
    const std::string live_only = "<live-context>\nlive notes of " + c.self + "\n</live-context>\n";
    // The live file keeps its tags, while the project file holds only the slice's text.
    EXPECT_EQ(read_file(live_file(c.self)), live_only);
    // With a project found, nothing may land in the unrouted directory.
    EXPECT_FALSE(fs::exists(agent_dir(c.self) / "unrouted"));

    auto printed = download_project(c.self);
    EXPECT_EQ(printed.status.code, k_exit_ok) << printed.err;
    EXPECT_EQ(printed.out, "project notes of " + c.self + "\n");
    // Without --project the download prints the live file with its tags.
    auto live = vell({"live", "psyche-download", c.self});
    EXPECT_EQ(live.out, live_only) << live.err;
    EXPECT_TRUE(stop(*run));
  }
}

TEST_F(PsycheContextTest, TwoDirectoriesOfOneBaseNameGetTwoNamesThatStay) {
  // Both directories have the base name "app", so the second one to be seen must get a different
  // name.
  const fs::path one = home() / "one" / "app";
  const fs::path two = home() / "two" / "app";
  fs::create_directories(one);
  fs::create_directories(two);
  ASSERT_TRUE(setup_in(one, k_self));
  auto first = start_ready_run(k_self);
  ASSERT_NE(first, nullptr);
  const std::string save_one = save(envelope("live one", "notes of one"));
  ASSERT_TRUE(send("alice", save_one));
  ASSERT_TRUE(wait_invocations(1));
  ASSERT_TRUE(wait_handled());
  // Self moves while the first run keeps going, so the second input is the first one after a
  // change of project.
  ASSERT_TRUE(setup_in(two, k_self));
  const std::string save_two = save(envelope("live two", "notes of two"));
  ASSERT_TRUE(send("alice", save_two));
  ASSERT_TRUE(wait_invocations(2));
  ASSERT_TRUE(wait_handled());
  ASSERT_TRUE(stop(*first));

  auto invs = invocations();
  EXPECT_EQ(invs[0].input, live_block() + project_block("app") + message_input("alice", save_one));
  std::smatch named;
  const std::string second = invs[1].input;
  // The second directory's name is "app" plus a dash and eight hex digits; it is captured so later
  // checks can use it.
  ASSERT_TRUE(std::regex_search(second, named, std::regex(R"(\(name=(app-[0-9a-f]{8})\))"))) << second;
  const std::string later = named[1];
  // A change of project brings the live block again, now holding what the first input saved, and
  // an empty block for the project that is new.
  EXPECT_EQ(second, live_block("live one") + project_block(later) + message_input("alice", save_two));
  EXPECT_EQ(read_file(project_file("app")), "notes of one\n");
  EXPECT_EQ(read_file(project_file(later)), "notes of two\n");

  // A new run, taking the directories the other way round: each keeps its
  // name and finds what was saved under it.
  auto again = start_ready_run(k_self);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(send("alice", "in two again"));
  ASSERT_TRUE(wait_invocations(4));
  ASSERT_TRUE(wait_handled());
  ASSERT_TRUE(setup_in(one, k_self));
  ASSERT_TRUE(send("alice", "in one again"));
  ASSERT_TRUE(wait_invocations(5));
  ASSERT_TRUE(stop(*again));
  invs = invocations();
  EXPECT_EQ(invs[2].input, stop_save_input()) << "the first run's stop asks for a last save";
  // The new run's first input finds the suffixed name again and the notes saved under it, so names
  // last across runs.
  EXPECT_EQ(invs[3].input,
            live_block("live two") + project_block(later, "notes of two") + message_input("alice", "in two again"));
  // Moving back to `one` gives "app" again, the name it got first, even though `two` is the one
  // this run saw first.
  EXPECT_EQ(invs[4].input,
            live_block("live two") + project_block("app", "notes of one") + message_input("alice", "in one again"));
}

// The names given to projects: one safe path component each, never ".",
// ".." or empty, whatever the directory is called. Self moves from one to
// the next, so each input names its project in the baseline.
TEST_F(PsycheContextTest, AProjectsNameIsOneSafePathComponent) {
  // Each case either sets Self up in `dir` or, when `dir` is empty, writes `record` by hand;
  // `expected` is spliced into a regex, so its dots are escaped where they must match literally.
  struct Case {
    const char* name;
    fs::path dir;         // where Self is set up; empty: `record` is written by hand
    std::string record;   // the cwd member of a record written by hand
    std::string expected; // a pattern
  };
  const fs::path names = home() / "names";
  // Worked names: "-dash" becomes "_dash"; in "..." only the leading dot becomes "_", giving
  // "_.."; the two escaped bytes and the space of the UTF-8 case each become "_", giving
  // caf___au_lait; a name of 60 bytes is cut to 48; and "root" is taken by "/" first, so
  // names/root gets a hex suffix.
  const std::vector<Case> cases = {
      {"the file system's root", "/", "", "root"},
      {"a directory called root after it", names / "root", "", "root-[0-9a-f]{8}"},
      {"a leading dot", names / ".hidden", "", "_hidden"},
      {"three dots", names / "...", "", "_\\.\\."},
      {"a leading dash", names / "-dash", "", "_dash"},
      {"UTF-8 and a space", names / "caf\xC3\xA9 au lait", "", "caf___au_lait"},
      {"a name already given to one made safe", names / "caf___au_lait", "", "caf___au_lait-[0-9a-f]{8}"},
      {"60 bytes", names / std::string(60, 'n'), "", std::string(48, 'n')},
      {"a recorded cwd ending in '/.'", "", cwd_member(names / "sub" / "."), "sub"},
      {"a recorded cwd ending in '/..'", "", cwd_member(names / "sub" / ".."), "names"},
  };
  for (const auto& c : cases) {
    // Hand-written records point into names/sub, so it is created for them, making both "sub/."
    // and "sub/.." point at directories that exist.
    fs::create_directories(c.dir.empty() ? names / "sub" : c.dir);
  }
  ASSERT_TRUE(write_file(names / "sub" / ".keep", ""));
  // The "/" case must not make anything at the top of the file system; the names there are
  // compared again after the run.
  const auto top_before = names_in("/");
  auto run = start_ready_run(k_self);
  ASSERT_NE(run, nullptr);
  std::set<std::string> given;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Self moves to a new directory before every input, so each input is expected to open with the
    // baseline blocks.
    ASSERT_TRUE(c.dir.empty() ? write_record(k_self, c.record) : setup_in(c.dir, k_self));
    // A project slice alone: the live context stays unsaved.
    const std::string body = save("<project-context>\nnotes " + std::to_string(i) + "\n</project-context>\n");
    auto before = footprint(k_self);
    ASSERT_TRUE(send("alice", body));
    ASSERT_TRUE(wait_invocations(i + 1));
    ASSERT_TRUE(wait_handled());
    EXPECT_TRUE(same_footprint(before, footprint(k_self)));
    const std::string input = invocations()[i].input;
    std::smatch named;
    // The parentheses in live_block() are escaped by inserting a backslash before each one
    // ("\\$&"), so it matches literally; the pattern then wants the project header with the
    // captured name, one line, a blank line, and the message.
    ASSERT_TRUE(std::regex_match(input, named,
                                 std::regex(std::regex_replace(live_block(), std::regex(R"([()])"), R"(\$&)") +
                                            R"(CURRENT_PROJECT_CONTEXT \(name=()" + c.expected + R"()\):\n[^\n]*\n\n)" +
                                            R"(\[MESSAGE [\s\S]*)")))
        << input;
    const std::string name = named[1];
    // A name given twice would mean two different directories share one project file.
    EXPECT_TRUE(given.insert(name).second) << name << " given twice";
    EXPECT_EQ(read_file(project_file(name)), "notes " + std::to_string(i) + "\n");
    // Only project slices are saved here, so the live file must never come to exist.
    EXPECT_FALSE(fs::exists(live_file()));
  }
  ASSERT_TRUE(stop(*run));
  EXPECT_EQ(names_in("/"), top_before) << "something was made at the top of the file system";
  // Apart from entries whose names start with ".names.", projects/ may hold only names that some
  // case was given.
  for (const auto& entry : names_in(root() / "projects")) {
    EXPECT_TRUE(entry.starts_with(".names.") || given.contains(entry)) << "projects/" << entry << " was not given";
  }
}

// A project directory whose name is not UTF-8 (reached here through a link,
// as a record keeps only UTF-8) is one project with one name, input after
// input and run after run.
TEST_F(PsycheContextTest, AProjectDirectoryNamedInBytesThatAreNotUtf8KeepsItsName) {
  const fs::path latin1 = home() / "caf\xE9";
  fs::create_directories(latin1);
  // A record keeps only UTF-8, so Self reaches the directory through a link whose path is plain
  // UTF-8.
  fs::create_directory_symlink(latin1, home() / "link");
  ASSERT_TRUE(write_record(k_self, cwd_member(home() / "link")));
  auto run = start_ready_run(k_self);
  ASSERT_NE(run, nullptr);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    // Each input saves new text, so the project file must follow it: "notes 1", "notes 2", "notes
    // 3".
    ASSERT_TRUE(send("alice", save(envelope("live " + std::to_string(i), "notes " + std::to_string(i)))));
    ASSERT_TRUE(wait_invocations(static_cast<std::size_t>(i)));
    ASSERT_TRUE(wait_handled());
    // The byte that is not UTF-8 becomes "_", giving the name caf_.
    EXPECT_EQ(read_file(project_file("caf_")), "notes " + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(stop(*run));
  auto invs = invocations();
  EXPECT_TRUE(invs[0].input.starts_with(live_block() + project_block("caf_"))) << invs[0].input;
  for (std::size_t i : {1u, 2u}) {
    // Inputs 2 and 3 opening straight with the message show the Psyche saw no change of project,
    // even though the directory's name has that byte.
    EXPECT_TRUE(invs[i].input.starts_with("[MESSAGE ")) << "Self did not move, yet:\n" << invs[i].input;
  }
  std::vector<std::string> projects = names_in(root() / "projects");
  // Only the project directory is counted, not the entries starting with ".names.".
  std::erase_if(projects, [](const std::string& name) { return name.starts_with(".names."); });
  EXPECT_EQ(projects, std::vector<std::string>{"caf_"});

  auto printed = download_project();
  EXPECT_EQ(printed.status.code, k_exit_ok) << printed.err;
  EXPECT_EQ(printed.out, "notes 3\n");
  auto again = start_ready_run(k_self);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(send("alice", "a new run"));
  // Invocation 4 is the first run's stop save, so the new run's message is the fifth and its
  // baseline carries the last saves.
  ASSERT_TRUE(wait_invocations(5)); // the first run's stop asked for a last save
  ASSERT_TRUE(stop(*again));
  EXPECT_EQ(invocations()[4].input,
            live_block("live 3") + project_block("caf_", "notes 3") + message_input("alice", "a new run"));
}

// Self's cwd gives no project: the slice is kept in agents/SELF/unrouted/,
// and nothing is written where the cwd points.
TEST_F(PsycheContextTest, WithoutAProjectTheSliceIsKeptUnrouted) {
  const fs::path gone = home() / "gone";
  // A name that is not UTF-8 cannot be written into a record faithfully, so cases u5 and u6 expect
  // no project at all.
  const fs::path latin1 = home() / "caf\xE9";
  fs::create_directories(gone);
  fs::create_directories(latin1);
  struct Case {
    const char* name;
    std::string self;
    std::function<testing::AssertionResult()> place;
  };
  const std::vector<Case> cases = {
      {"its directory was removed", "u1",
       [&] {
         auto made = setup_in(gone, "u1");
         // The record still names the directory, but it no longer exists by the time the run
         // resolves it.
         fs::remove(gone);
         return made;
       }},
      // Resolved against vell's own working directory, "." would name this
      // repository's work tree.
      {"a relative cwd", "u2", [&] { return write_record("u2", R"("cwd":".")"); }},
      {"no cwd at all", "u3", [&] { return write_record("u3", ""); }},
      // Cut at the NUL, it would name the fixture's own work directory.
      {"a NUL in the cwd", "u4",
       [&] { return write_record("u4", R"("cwd":")" + work_dir().string() + R"(\u0000/x")"); }},
      {"bytes that are not UTF-8, written by hand", "u5", [&] { return write_record("u5", cwd_member(latin1)); }},
      // Its record can only keep the name with the bytes replaced.
      {"set up in a directory whose name is not UTF-8", "u6", [&] { return setup_in(latin1, "u6"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every Self is first set up normally so its perch exists; `place` then changes or replaces
    // the record.
    ASSERT_TRUE(setup_in(work_dir(), c.self));
    ASSERT_TRUE(c.place());
    auto run = start_ready_run(c.self);
    ASSERT_NE(run, nullptr);
    auto before = footprint(c.self);
    const std::string body = save(envelope("live of " + c.self, "project of " + c.self), c.self);
    ASSERT_TRUE(send("alice", body, c.self + "-psyche"));
    ASSERT_TRUE(wait_handled(c.self));
    // The run is stopped before checking, so the stop's last save is part of what the footprint
    // must not show.
    ASSERT_TRUE(stop(*run));
    EXPECT_TRUE(same_footprint(before, footprint(c.self)));

    auto invs = invocations_of(c.self);
    ASSERT_EQ(invs.size(), 2u) << "the message and the stop's last save";
    // Without a project there is only the live block, with no empty project block.
    EXPECT_EQ(invs[0].input, live_block() + message_input("alice", body)) << "a project block without a project";
    EXPECT_EQ(invs[1].input, stop_save_input(c.self));
    auto unrouted = files_in(agent_dir(c.self) / "unrouted");
    ASSERT_EQ(unrouted.size(), 1u);
    // The slice goes into one file named with digits, a dash and letters or digits, ending in .md.
    EXPECT_TRUE(std::regex_match(unrouted.begin()->first, std::regex(R"(\d+-[0-9a-zA-Z]+\.md)")))
        << unrouted.begin()->first;
    EXPECT_EQ(unrouted.begin()->second, "project of " + c.self + "\n");
    EXPECT_EQ(read_file(live_file(c.self)), "<live-context>\nlive of " + c.self + "\n</live-context>\n");
    // Not even under a similarly named project may a SELF.md appear.
    EXPECT_EQ(found_below(root() / "projects", c.self + ".md"), std::vector<std::string>{});
    auto printed = download_project(c.self);
    // With no project, the download reports not found and prints nothing.
    EXPECT_EQ(printed.status.code, k_exit_not_found) << printed.err;
    EXPECT_EQ(printed.out, "");
  }
}

// ---------------------------------------------------------------------------
// The envelope

TEST_F(PsycheContextTest, AnEnvelopeWithoutALiveSliceLeavesTheFileAsItWasAndTheEmptyPairKeepsTheProject) {
  struct Step {
    const char* name;
    std::string written;
    // These cases map the empty pair (a project slice with only whitespace) and a missing live
    // slice onto what the files look like afterwards.
    std::optional<std::string> live; // live_context.md afterwards; nullopt: no file
    std::string project;             // the project file afterwards
  };
  // Step 2's live slice, kept with its tags and indentation exactly as written.
  const std::string live_two = "<live-context>\n  L2\n</live-context>\n";
  const std::vector<Step> steps = {
      {"a project slice alone, no file before: none after", "<project-context>\nP1\n</project-context>\n", std::nullopt,
       "P1\n"},
      {"both slices", "<live-context>\n  L2\n</live-context>\n<project-context>\nP2\n</project-context>\n", live_two,
       "P2\n"},
      {"a project slice alone: the file as it was", "<project-context>P3</project-context>", live_two, "P3\n"},
      {"the empty pair, first: the project file stays",
       "\n<project-context>\n \t\n</project-context>\n<live-context>L4</live-context>",
       "<live-context>L4</live-context>\n", "P3\n"},
      {"a live slice alone", "<live-context>L5</live-context>\n\n", "<live-context>L5</live-context>\n", "P3\n"},
  };
  // Another Self's context in the same project is none of this history's business.
  fs::create_directories(project_file(k_work_project).parent_path());
  // Alice's file in the same project directory must stay out of Self's history.
  ASSERT_TRUE(write_file(project_file(k_work_project, "alice"), "alice's\n"));
  auto run = start_ready_run(k_self);
  ASSERT_NE(run, nullptr);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    ASSERT_TRUE(send("alice", save(steps[i].written)));
    ASSERT_TRUE(wait_invocations(i + 1));
    ASSERT_TRUE(wait_handled());
    // read_file gives nullopt for a missing file, which is what step 1 expects.
    EXPECT_EQ(read_file(live_file()), steps[i].live);
    EXPECT_EQ(read_file(project_file(k_work_project)), steps[i].project);
  }
  ASSERT_TRUE(stop(*run));
  EXPECT_FALSE(fs::exists(agent_dir(k_self) / "unrouted"));

  // What a new run starts from.
  auto again = start_ready_run(k_self);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(send("alice", "back"));
  // 5 steps, then the stop's save as invocation 6, then "back" as 7, at index steps.size() + 1.
  ASSERT_TRUE(wait_invocations(steps.size() + 2)); // after the first run's last save
  ASSERT_TRUE(stop(*again));
  EXPECT_EQ(invocations()[steps.size() + 1].input,
            live_block("L5") + project_block(k_work_project, "P3") + message_input("alice", "back"));

  // The history keeps Self's project file, and only Self's.
  auto git = [&](std::vector<std::string> args) {
    // Reads the history repository directly through --git-dir, with the same sh wrapper that
    // git_in uses.
    args.insert(args.begin(),
                {"-c", "exec git \"$@\"", "git", "--git-dir=" + (root() / "history" / "self.git").string()});
    std::string error;
    auto result = vell_test::run_to_completion(options("/bin/sh", args), std::nullopt, error, k_liveness);
    EXPECT_TRUE(result && result->status.success()) << error << (result ? result->err : "");
    return result ? result->out : "";
  };
  EXPECT_EQ(git({"show", "HEAD:projects/workdir/self.md"}), "P3\n");
  // Steps 1 to 3 each change the project file, while steps 4 and 5 leave it at P3, so there are
  // exactly three commits.
  EXPECT_EQ(git({"log", "--format=%s", "--", "projects/workdir/self.md"}),
            "message from alice\nmessage from alice\nmessage from alice\n")
      << "one commit for each change of the project file";
  // Only self.md is tracked under projects/, so alice's file there stays out.
  EXPECT_EQ(git({"ls-tree", "-r", "--name-only", "HEAD", "projects"}), "projects/workdir/self.md\n");
}

TEST_F(PsycheContextTest, AMalformedEnvelopeRoutesNothingAndStaysByteForByte) {
  // Each text breaks the envelope form in one way; the live file must then hold it byte for byte,
  // with nothing routed or moved to unrouted.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"nested", "<live-context>\nL\n<project-context>P</project-context>\n</live-context>\n"},
      {"closed by the other tag", "<live-context>\nL\n</project-context>\n"},
      {"cut off", "<live-context>L</live-context>\n<project-context>\nhalf writ"},
      {"text before", "notes\n<live-context>L</live-context>\n<project-context>P</project-context>\n"},
      {"text after", "<live-context>L</live-context>\n<project-context>P</project-context>\nand more"},
      {"an attribute", "<live-context>L</live-context>\n<project-context name=\"x\">P</project-context>\n"},
      {"a slice twice", "<project-context>A</project-context>\n<project-context>B</project-context>\n"},
      {"a closing tag first", "</live-context>\n<live-context>L</live-context>\n"},
      {"no tag at all", "plain notes\r\n<live-contexts>are not a slice</live-contexts>\n"},
  };
  auto run = start_ready_run(k_self);
  ASSERT_NE(run, nullptr);
  // A well-formed save first, so P0 is there to show that the malformed ones leave the project
  // file alone.
  ASSERT_TRUE(send("alice", save(envelope("L0", "P0"))));
  ASSERT_TRUE(wait_invocations(1));
  ASSERT_TRUE(wait_handled());
  ASSERT_EQ(read_file(project_file(k_work_project)), "P0\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, written] = cases[i];
    SCOPED_TRACE(name);
    ASSERT_TRUE(send("alice", save(written)));
    // i + 2 because the first invocation was the P0 save.
    ASSERT_TRUE(wait_invocations(i + 2));
    ASSERT_TRUE(wait_handled());
    EXPECT_EQ(read_file(live_file()), written);
    EXPECT_EQ(read_file(project_file(k_work_project)), "P0\n");
    EXPECT_FALSE(fs::exists(agent_dir(k_self) / "unrouted"));
  }
  EXPECT_TRUE(stop(*run));
}

// ---------------------------------------------------------------------------
// Baseline blocks

TEST_F(PsycheContextTest, BaselineBlocksComeFirstAndAgainOnlyWhenSelfChangesProject) {
  const fs::path alpha = home() / "alpha";
  const fs::path beta = home() / "beta";
  fs::create_directories(alpha / "sub");
  fs::create_directories(beta);
  // Only alpha is a work tree, so alpha/sub belongs to the same project and beta is a project of
  // its own.
  ASSERT_TRUE(git_in(alpha, {"init", "-q"}));
  ASSERT_TRUE(setup_in(alpha, k_self));

  struct Step {
    const char* name;
    // Self is set up in `moved_to` before the step's input; an empty path leaves Self where it is.
    fs::path moved_to;                   // Self set up here first; empty: stays
    bool removed;                        // `moved_to` removed then
    std::string saves;                   // what the agent saves; empty: nothing
    std::string leading;                 // expected before the message
    // The download happens before the input: at the first step and in beta nothing has been saved
    // yet, and in gamma there is no project, so all three expect not found.
    std::optional<std::string> download; // psyche-download --project before the input; nullopt: exit 1
  };
  // Traced: step 0 has both empty blocks; step 3 moves to beta, with the live block now holding
  // L1; step 5 has no project, so only the live block L4; step 6 returns to alpha and finds A1
  // again; step 7 is set up where it already is, so nothing.
  const std::vector<Step> steps = {
      {"the first input", {}, false, envelope("L1", "A1"), live_block() + project_block("alpha"), std::nullopt},
      {"the next", {}, false, "", "", "A1\n"},
      {"a subdirectory of the same work tree", alpha / "sub", false, "", "", "A1\n"},
      {"another project", beta, false, envelope("L4", "B4"), live_block("L1") + project_block("beta"), std::nullopt},
      {"the next there", {}, false, "", "", "B4\n"},
      {"no project", home() / "gamma", true, "", live_block("L4"), std::nullopt},
      {"back", alpha, false, "", live_block("L4") + project_block("alpha", "A1"), "A1\n"},
      {"set up again where it is", alpha, false, "", "", "A1\n"},
  };
  auto run = start_ready_run(k_self);
  ASSERT_NE(run, nullptr);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(s.name);
    // Moving before the download means the download already answers for the new directory.
    if (!s.moved_to.empty()) {
      fs::create_directories(s.moved_to);
      ASSERT_TRUE(setup_in(s.moved_to, k_self));
      if (s.removed) {
        // Removing gamma after setup leaves a record whose cwd no longer exists, so there is no
        // project.
        fs::remove(s.moved_to);
      }
    }
    auto download = download_project();
    if (s.download) {
      EXPECT_EQ(download.status.code, k_exit_ok) << download.err;
      EXPECT_EQ(download.out, *s.download);
    } else {
      EXPECT_EQ(download.status.code, k_exit_not_found) << download.out;
    }
    // Steps that save add the save line after the text "input N"; the others send the text alone.
    const std::string body = "input " + std::to_string(i) + "\n" + (s.saves.empty() ? "" : save(s.saves));
    ASSERT_TRUE(send("alice", body));
    ASSERT_TRUE(wait_invocations(i + 1));
    ASSERT_TRUE(wait_handled());
    EXPECT_EQ(invocations()[i].input, s.leading + message_input("alice", body));
  }
  ASSERT_TRUE(stop(*run));

  auto again = start_ready_run(k_self);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(send("alice", "a new run"));
  // 8 steps and then the stop's save, so the new run's message is invocation 10, at index
  // steps.size() + 1.
  ASSERT_TRUE(wait_invocations(steps.size() + 2)); // after the first run's last save
  ASSERT_TRUE(stop(*again));
  EXPECT_EQ(invocations()[steps.size() + 1].input,
            live_block("L4") + project_block("alpha", "A1") + message_input("alice", "a new run"));
}

// ---------------------------------------------------------------------------
// Echo communes

// What the summarizer answers: its brief, a notify and a second brief that
// must not go anywhere, and a scribble over the context file.
// Every invocation writes the context again as it stands (a save), so that
// nothing the first run took in is handed to the second again.
const Env k_summarizer = {
    {"STANDIN_DIRECTIVES", "resave"},
    {"STANDIN_WHEN_INPUT_HAS", "ECHO_COMMUNE_SUMMARY_REQUEST"},
    {"STANDIN_WHEN_DIRECTIVES", "write agents/self/live_context.md scribbled by the summarizer\n"
                                "print [COMMUNE]Self fixed the <parser> & wrote\n"
                                "print its \"tests\"[/COMMUNE]\n"
                                "notify not for Self\n"
                                "commune a second brief, ignored"},
};
// The two print lines between [COMMUNE] and [/COMMUNE], joined by their newline, with <, & and
// quotes as the summarizer wrote them.
const std::string k_brief = "Self fixed the <parser> & wrote\nits \"tests\"";

std::string note_text(const std::string& note) {
  // Only "orphan-teardown" has its own wording; any other note is said to be auto-fired on it, for
  // example "Echo commune brief — auto-fired on clear".
  return note == "orphan-teardown" ? "Echo commune — orphan teardown" : "Echo commune brief — auto-fired on " + note;
}

// `text` with each ISO time after `before` (a pattern) written "TS".
std::string stamps_out(const std::string& text, const std::string& before) {
  // `before` is a regex and stays in the text through $1, so only the time is replaced; callers
  // escape any parenthesis in it.
  return std::regex_replace(text, std::regex("(" + before + ")" + k_iso_utc), "$1TS");
}

TEST_F(PsycheContextTest, AClearOrCompactBringsTheSummarizersBriefBackAsAnEchoCommune) {
  // The session id ties Self to the session s1 that the resume payloads name.
  ASSERT_TRUE(setup_in(work_dir(), k_self, {{"VELL_SESSION_ID", "s1"}}));
  const fs::path transcripts = home() / "transcripts";
  fs::create_directories(transcripts);
  const fs::path transcript = transcripts / "session.jsonl";
  // 1234 bytes, so the transcript line can be checked to report the size.
  ASSERT_TRUE(write_file(transcript, std::string(1234, 'x')));
  // 8 GiB that take no room, and a pipe nobody writes: reading either
  // would take long or never end.
  const fs::path huge = transcripts / "huge.jsonl";
  ASSERT_TRUE(write_file(huge, ""));
  // 8ULL << 30 is 8589934592, the size the transcript line for this case must report.
  fs::resize_file(huge, 8ULL << 30);
  const fs::path pipe = transcripts / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::vector<std::string> unread = {"transcripts/huge.jsonl", "transcripts/pipe"};
  // An atime older than the mtime is updated by any read, even under relatime.
  auto age_atime = [](const fs::path& file) {
    // times[0] sets the access time to a fixed past second and times[1] sets the modification time
    // to now, leaving the access time older.
    struct timespec times[2] = {{978307200, 0}, {0, UTIME_NOW}};
    return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
  };
  auto atime = [](const fs::path& file) {
    struct stat st {};
    // Gives -1 when stat fails, which never equals the fixed second.
    return ::stat(file.c_str(), &st) == 0 ? st.st_atim.tv_sec : -1;
  };
  ASSERT_TRUE(age_atime(huge));
  const fs::path probe = transcripts / "probe";
  ASSERT_TRUE(write_file(probe, "read me"));
  ASSERT_TRUE(age_atime(probe));
  ASSERT_EQ(read_file(probe), "read me");
  // On a mount where reads leave the access time alone this is false, and the final access-time
  // check is skipped.
  const bool reads_show = atime(probe) != 978307200;
  // Only the run looks at a transcript (the hook passes its path on); what
  // it read through read(2) and its kind would count the 8 GiB, access
  // times kept or not.
  auto read_by = [](const Listener& run) -> std::optional<std::uint64_t> {
    std::smatch rchar;
    // rchar counts bytes the process got from read-like calls over its whole life, so the check
    // below bounds everything the run read.
    auto io = read_file("/proc/" + std::to_string(run.pid()) + "/io");
    if (!io || !std::regex_search(*io, rchar, std::regex(R"(rchar: (\d+))"))) {
      return std::nullopt;
    }
    return std::stoull(rchar[1]);
  };
  auto expect_huge_unread_by = [&](const Listener& run) {
    auto bytes = read_by(run);
    ASSERT_TRUE(bytes) << "/proc/" << run.pid() << "/io cannot be read";
    // A bound of 1 GiB leaves room for ordinary reads but not for the 8 GiB file.
    EXPECT_LT(*bytes, 1ULL << 30) << "the run read " << *bytes << " bytes: the huge transcript was read";
  };

  // Asks for a brief as the session hook does after a clear or a compact,
  // and gives the summarizer's invocation and the echo commune's; the
  // summarizer's transcript line is given apart, written "LINE" in its input.
  struct Asked {
    Invocation summary;
    std::string transcript;
    Invocation echo;
  };
  auto ask = [&](const std::string& source, const std::optional<std::string>& path) -> std::optional<Asked> {
    // The footprint leaves out the huge file and the pipe, so taking it never reads them.
    auto before = footprint(k_self, unread);
    const std::size_t first = invocations().size();
    // With no path, transcript_path is left out of the payload entirely.
    std::string payload = R"({"session_id":"s1","source":")" + source + "\"" +
                          (path ? R"(,"transcript_path":")" + *path + "\"" : "") + "}";
    // session-resume is what the hook runs after a clear or a compact; two more invocations must
    // follow, the summarizer's first and then the echo commune.
    auto resumed = vell({"session-resume"}, payload);
    EXPECT_EQ(resumed.status.code, k_exit_ok) << resumed.err;
    if (!wait_invocations(first + 2) || !wait_handled()) {
      ADD_FAILURE() << "no summarizer and echo commune after a " << source;
      return std::nullopt;
    }
    EXPECT_TRUE(same_footprint(before, footprint(k_self, unread)));
    auto invs = invocations();
    Asked asked{invs[first], "", invs[first + 1]};
    std::string& input = asked.summary.input;
    input = stamps_out(input, R"(ECHO_COMMUNE_SUMMARY_REQUEST \()");
    // 13 is the length of "\ntranscript: ", so `at` lands where the transcript line's text begins.
    if (auto at = input.find("\ntranscript: "); at != std::string::npos) {
      at += 13;
      auto end = input.find('\n', at);
      asked.transcript = input.substr(at, end - at);
      input.replace(at, end - at, "LINE");
    }
    // A fresh conversation of its own, never the main one's.
    EXPECT_EQ(asked.summary.env.at("PSYCHE_RESUME"), "");
    // The summarizer and the main conversation keep their sessions in separate files under the
    // Psyche's perch.
    EXPECT_EQ(asked.summary.env.at("PSYCHE_SESSION_FILE"), (perch_dir(k_psyche) / "summarizer-session").string());
    EXPECT_EQ(asked.echo.env.at("PSYCHE_SESSION_FILE"), (perch_dir(k_psyche) / "agent-session").string());
    asked.echo.input = stamps_out(asked.echo.input, "timestamp=\"");
    return asked;
  };
  auto request = [](const std::string& note, const std::string& last_commune) {
    return message_input(k_psyche, "ECHO_COMMUNE_SUMMARY_REQUEST (TS): " + note +
                                       "\ntranscript: LINE\nlast commune: " + last_commune + "\n");
  };
  auto echo = [](const std::string& note) {
    return message_input(k_psyche, "<EVENT type=\"echo_commune\" from=\"self-psyche\" timestamp=\"TS\" note=\"" +
                                       note_text(note) + "\">" + k_brief + "</EVENT>");
  };

  auto run = start_ready_run(k_self, {.env = k_summarizer});
  ASSERT_NE(run, nullptr);
  {
    // Nothing saved yet: the summarizer's scribble goes again, and the
    // brief is the first input of the main conversation.
    SCOPED_TRACE("before anything was saved");
    // Nothing has been saved yet, so "last commune" is "none" and the summarizer's input starts
    // from the fresh baseline.
    auto asked = ask("clear", transcript.string());
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->summary.input, fresh_baseline() + request("clear", "none"));
    EXPECT_EQ(asked->transcript, "\"" + transcript.string() + "\" (1234 bytes)");
    EXPECT_FALSE(fs::exists(live_file())) << "the summarizer's scribble stayed";
    // Had the echo resumed, it would have carried on the summarizer's conversation, which has its
    // own session file.
    EXPECT_EQ(asked->echo.env.at("PSYCHE_RESUME"), "") << "the main conversation resumed the summarizer's";
    EXPECT_EQ(asked->echo.input, fresh_baseline() + echo("clear"));
  }
  ASSERT_TRUE(send("alice", save(envelope("L1", "P1"))));
  // A commune by hand, so that later requests have a last commune time to report.
  auto communed = vell({"live", "commune", k_self}, "working on the parser\n");
  ASSERT_EQ(communed.status.code, k_exit_ok) << communed.err;
  // The two invocations from the first ask, then the save message as 3 and the commune as 4.
  ASSERT_TRUE(wait_invocations(4));
  ASSERT_TRUE(wait_handled());
  std::smatch stamp;
  const std::string commune = invocations()[3].input;
  // The commune's timestamp is kept exactly; every later summary request must report it as the
  // last commune.
  ASSERT_TRUE(std::regex_search(commune, stamp, std::regex("timestamp=\"(" + k_iso_utc + ")\""))) << commune;
  const std::string last_commune = stamp[1];
  const std::string live_saved = "<live-context>\nL1\n</live-context>\n";
  ASSERT_EQ(read_file(live_file()), live_saved);
  const std::string baseline = live_block("L1") + project_block(k_work_project, "P1");

  struct Case {
    const char* name;
    std::string source;
    std::optional<std::string> path; // transcript_path; nullopt: none in the payload
    std::string transcript;          // the transcript line; "none" for one that starts "none ("
  };
  const std::vector<Case> cases = {
      {"a sparse file of 8 GiB: its size, never read", "compact", huge.string(),
       "\"" + huge.string() + "\" (8589934592 bytes)"},
      {"a path that does not exist", "clear", (transcripts / "missing.jsonl").string(), "none"},
      {"a relative path", "compact", "transcripts/session.jsonl", "none"},
      {"a directory", "clear", transcripts.string(), "none"},
      {"a named pipe", "compact", pipe.string(), "none"},
      {"a device", "clear", "/dev/zero", "none"},
      {"no path", "compact", std::nullopt, "none"},
  };
  // Each ask adds two invocations: a summarizer invocation, which has a session of its own, and
  // then the echo, which resumes the main conversation. So the first case's echo resumes
  // conversation-4 (the commune), and the next resumes conversation-6.
  std::size_t last_main = 4; // the number of the invocation the main conversation resumes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = ask(c.source, c.path);
    ASSERT_TRUE(asked);
    // The summarizer starts fresh each time, so its input always carries the baseline blocks; the
    // echo resumes the main conversation and carries none.
    EXPECT_EQ(asked->summary.input, baseline + request(c.source, last_commune));
    if (c.transcript == "none") {
      // A path that cannot be used reads as "none (...)", with a reason; when a path was given, it
      // appears quoted inside.
      EXPECT_TRUE(asked->transcript.starts_with("none (") && asked->transcript.ends_with(")")) << asked->transcript;
      EXPECT_TRUE(!c.path || asked->transcript.find("\"" + *c.path + "\"") != std::string::npos) << asked->transcript;
    } else {
      EXPECT_EQ(asked->transcript, c.transcript);
    }
    EXPECT_EQ(read_file(live_file()), live_saved) << "the summarizer's scribble stayed";
    EXPECT_EQ(asked->echo.env.at("PSYCHE_RESUME"), "conversation-" + std::to_string(last_main));
    EXPECT_EQ(asked->echo.input, echo(c.source));
    last_main += 2;
  }
  expect_huge_unread_by(*run);
  ASSERT_TRUE(stop(*run));

  // A new run still knows when Self last communed.
  auto again = start_ready_run(k_self, {.env = k_summarizer});
  ASSERT_NE(again, nullptr);
  // The new run's summary request still reports the last commune from the first run, and the echo,
  // being this run's first main input, carries the baseline.
  auto asked = ask("compact", transcript.string());
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->summary.input, baseline + request("compact", last_commune));
  EXPECT_EQ(asked->echo.input, baseline + echo("compact"));
  expect_huge_unread_by(*again);
  ASSERT_TRUE(stop(*again));

  // The summarizer's notify and its second brief must not reach anyone.
  EXPECT_TRUE(mail(k_self).empty()) << "the summarizer's notify was delivered";
  EXPECT_EQ(fs::file_size(huge), 8ULL << 30);
  // Where access times are kept, a read by any process, through a mapping too, shows.
  if (reads_show) {
    // The access time still being the fixed second means no process read the file.
    EXPECT_EQ(atime(huge), 978307200) << "the huge transcript was read";
  }
}

TEST_F(PsycheContextTest, OnlyAClearOrCompactOfSelfsSessionAsksItsRunningPsycheForABrief) {
  ASSERT_TRUE(setup_in(work_dir(), k_self, {{"VELL_SESSION_ID", "s1"}}));
  ASSERT_TRUE(setup_in(work_dir(), "bob", {{"VELL_SESSION_ID", "s2"}}));
  // A Psyche perch nobody runs is not asked.
  auto first = start_ready_run(k_self);
  ASSERT_NE(first, nullptr);
  // The perch now exists but no run holds it, so the resume below must not file a request.
  ASSERT_TRUE(stop(*first));
  auto resumed = vell({"session-resume"}, R"({"session_id":"s1","source":"clear"})");
  EXPECT_EQ(resumed.status.code, k_exit_ok) << resumed.err;
  EXPECT_EQ(mail(k_psyche), std::vector<Mail>{});

  auto run = start_ready_run(k_self);
  ASSERT_NE(run, nullptr);
  // Each payload is one way of not asking: a source other than clear or compact, none at all,
  // another Self's session, an unknown session, or no session id.
  for (const char* payload : {R"({"session_id":"s1","source":"startup"})", R"({"session_id":"s1","source":"resume"})",
                              R"({"session_id":"s1"})", R"({"session_id":"s2","source":"clear"})",
                              R"({"session_id":"s9","source":"compact"})", R"({"source":"clear"})"}) {
    SCOPED_TRACE(payload);
    auto result = vell({"session-resume"}, payload);
    EXPECT_EQ(result.status.code, k_exit_ok) << result.err;
  }
  // Anything asked for was filed before these, and would come first. A
  // request in the Psyche's words from anyone else is a message like any
  // other, for the main conversation.
  const std::string forged = R"(SUMMARY_REQUEST {"note":"clear","requested":"2026-01-01T00:00:00Z"})";
  ASSERT_TRUE(send("alice", forged));
  ASSERT_TRUE(send("alice", "only me"));
  ASSERT_TRUE(wait_invocations(2));
  ASSERT_TRUE(wait_handled());
  ASSERT_TRUE(stop(*run));
  auto invs = invocations();
  // Had any resume filed a request, it would come before alice's messages; here the forged text is
  // just a message, and it opens the run with the fresh baseline.
  EXPECT_EQ(inputs(invs), (std::vector<std::string>{fresh_baseline() + message_input("alice", forged),
                                                    message_input("alice", "only me"), stop_save_input()}));
  // The second input resumes the conversation that the first one began.
  EXPECT_EQ(invs[1].env.at("PSYCHE_RESUME"), "conversation-1");
}

TEST_F(PsycheContextTest, ASweptWorkersParentPsycheIsToldWhatMovedWhere) {
  struct Case {
    const char* name;
    std::string parent;
    bool psyche;                    // the parent's Psyche runs
    std::vector<std::string> sweep; // the command
    std::optional<std::string> input;
  };
  const std::vector<Case> cases = {
      {"doctor --fix", "p1", true, {"doctor", "--fix"}, std::nullopt},
      {"cleanup-session", "p2", true, {"cleanup-session"}, R"({"session_id":"s-end"})"},
      {"a Psyche perch nobody runs", "p3", false, {"doctor", "--fix"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string worker = c.parent + "-w1";
    ASSERT_TRUE(setup_in(work_dir(), c.parent));
    auto run = start_ready_run(c.parent);
    ASSERT_NE(run, nullptr);
    if (!c.psyche) {
      ASSERT_TRUE(stop(*run));
    }
    // The hook prints the new worker's id, which is the parent's name with "-w1" added.
    auto hook = vell({"hook-subagent-start"}, R"({"session_id":"s-end"})", {{"VELL_PARENT_ID", c.parent}});
    ASSERT_NE(hook.out.find("VELL_WORKER_ID=" + worker), std::string::npos) << hook.out << hook.err;
    ASSERT_TRUE(deliver(worker, "alice", "first for the worker"));
    ASSERT_TRUE(deliver(worker, "alice", "second for the worker"));
    if (c.sweep[0] == "doctor") {
      // Its holder is gone: an orphan.
      ASSERT_TRUE(write_file(worker_dir(c.parent, worker) / "info.json",
                             R"({"vell_id":")" + worker +
                                 R"(","pid":4294967295,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
                                 R"("session_id":"s-end","state":"working","parent":")" +
                                 c.parent + R"("})"));
    }
    auto swept = vell(c.sweep, c.input);
    EXPECT_EQ(swept.status.code, k_exit_ok) << swept.err;
    ASSERT_FALSE(fs::exists(worker_dir(c.parent, worker))) << swept.err;
    // Both undelivered messages move, in order, to the parent's inbox.
    EXPECT_EQ(mail(c.parent),
              (std::vector<Mail>{{"alice", "first for the worker"}, {"alice", "second for the worker"}}));
    if (!c.psyche) {
      // With no run holding the perch, the parent's Psyche inbox stays empty.
      EXPECT_EQ(mail(c.parent + "-psyche"), std::vector<Mail>{});
      continue;
    }
    ASSERT_TRUE(
        wait_until([&] { return !invocations_of(c.parent).empty(); }, "the Psyche of " + c.parent + " was told"));
    ASSERT_TRUE(wait_handled(c.parent));
    ASSERT_TRUE(stop(*run));
    auto invs = invocations_of(c.parent);
    ASSERT_EQ(invs.size(), 2u) << "the echo commune and the stop's last save";
    EXPECT_EQ(invs[1].input, stop_save_input(c.parent));
    const std::string psyche = c.parent + "-psyche";
    // The first input opens with the fresh baseline; what follows must be exactly one echo commune
    // message, its timestamp written as TS.
    std::string input = stamps_out(after_baseline(invs[0].input, fresh_baseline()), "timestamp=\"");
    const std::string head = "[MESSAGE from=\"" + psyche + "\"]\n<EVENT type=\"echo_commune\" from=\"" + psyche +
                             "\" timestamp=\"TS\" note=\"Echo commune — orphan teardown\">";
    const std::string tail = "</EVENT>\n[/MESSAGE]\n";
    ASSERT_TRUE(input.starts_with(head) && input.ends_with(tail)) << input;
    std::string brief = input.substr(head.size(), input.size() - head.size() - tail.size());
    // It names the worker, how many messages moved, and where.
    EXPECT_TRUE(std::regex_search(brief, std::regex("\\b" + worker + "\\b"))) << brief;
    // "2" as a whole word followed by "message" with no full stop in between, so the count belongs
    // to the messages.
    EXPECT_TRUE(std::regex_search(brief, std::regex(R"(\b2\b[^.]*message)"))) << brief;
    EXPECT_TRUE(std::regex_search(brief, std::regex("inbox of " + c.parent + "\\b"))) << brief;
  }
}

TEST_F(PsycheContextTest, AnEchoCommuneByHandIsFiledIntoThePsychesInbox) {
  // Traced: <, >, & and " become entities, each newline becomes <br>, and the trailing blank lines
  // are dropped, leaving "…<br>next: docs".
  const std::string brief = "done: <parser> & \"tests\"\nnext: docs\n\n";
  const std::string encoded = "done: &lt;parser&gt; &amp; &quot;tests&quot;<br>next: docs";
  auto before = tree_snapshot(root());
  auto refused = vell({"live", "echo-commune", k_self, "--note", "clear"}, brief);
  // With no Psyche perch the command exits not found and leaves the state root exactly as it was.
  EXPECT_EQ(refused.status.code, k_exit_not_found) << "no Psyche perch yet: " << refused.err;
  EXPECT_EQ(tree_snapshot(root()), before);

  auto run = start_ready_run(k_self);
  // Starting and stopping a run creates the perch, so the next refusal comes from the note alone.
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(stop(*run));
  before = tree_snapshot(root());
  auto bad = vell({"live", "echo-commune", k_self, "--note", "restart"}, brief);
  // "restart" is not one of the notes accepted, so it is a usage error and nothing is written.
  EXPECT_EQ(bad.status.code, k_exit_usage) << bad.err;
  EXPECT_EQ(tree_snapshot(root()), before);

  std::vector<Mail> expected;
  for (const std::string note : {"clear", "compact", "orphan-teardown"}) {
    auto filed = vell({"live", "echo-commune", k_self, "--note", note}, brief);
    EXPECT_EQ(filed.status.code, k_exit_ok) << filed.err;
    // Filed by hand, it comes from the Psyche and carries the same note text that note_text gives
    // an automatic brief.
    expected.push_back({k_psyche, "<EVENT type=\"echo_commune\" from=\"self-psyche\" timestamp=\"TS\" note=\"" +
                                      note_text(note) + "\">" + encoded + "</EVENT>\n"});
  }
  auto filed = mail(k_psyche);
  for (auto& m : filed) {
    // Only the time differs from call to call, so it is written as TS before comparing.
    m.body = stamps_out(m.body, "timestamp=\"");
  }
  EXPECT_EQ(filed, expected);
}

} // namespace
} // namespace vell_behaviour
