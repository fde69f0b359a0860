// --json: one document on standard output, of the shapes README describes,
// every key checked with its type and value; standard error and the exit
// code as without --json. And the marker line of a send, which says whether
// a listener was woken.
#include "strace_support.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <set>

namespace vell_behaviour {
namespace {

using nlohmann::json;

// Drives the vell binary with --json and checks that standard output carries exactly one JSON
// document, compared key for key against documents built in the test. Standard error must keep the
// same marker line, and the exit code must be the same as without the flag. Helpers parse that
// single document, check the two-key error object, hold a perch's listener lock with flock, and
// read or rewrite a perch's info.json record. Table-driven tests run their rows in order against
// one state root, so later rows see what earlier rows filed. The strace fixture reruns a command
// with one system call failed.
constexpr int k_exit_system = 3;

// Parses standard output as the one document it must be: a single JSON
// value on one line. Two documents, a partial one or stray text fail.
testing::AssertionResult one_document(const std::string& out, json& doc) {
  // There must be exactly one newline and it must be the last character. Empty output, a document
  // with no trailing newline, and two lines such as "{}\n{}\n" (count 2) all fail before parsing
  // is tried.
  if (out.empty() || out.back() != '\n' || std::count(out.begin(), out.end(), '\n') != 1) {
    return testing::AssertionFailure() << "standard output is not one line: '" << out << "'";
  }
  try {
    // json::parse throws on anything after the value, so one line holding two documents also fails
    // here. doc is only assigned when parsing succeeds.
    doc = json::parse(out);
  } catch (const json::exception& e) {
    return testing::AssertionFailure() << "standard output is not JSON (" << e.what() << "): " << out;
  }
  return testing::AssertionSuccess();
}

// The error object, and only it: its two keys, the process's exit code.
void expect_error_object(const vell_test::Output& run, int exit_code, const std::string& error) {
  json doc;
  // An ASSERT in a void helper returns only from the helper, so the caller's later checks still
  // run when the output is not one document.
  ASSERT_TRUE(one_document(run.out, doc));
  EXPECT_EQ(run.status.code, exit_code) << run.err;
  // Comparing against a whole object rejects any third key. The document's exit_code must also
  // equal the code the process really exited with.
  EXPECT_EQ(doc, (json{{"error", error}, {"exit_code", exit_code}})) << run.err;
}

// Holds a perch's listener lock, as a listener does, without handing anything out.
class HeldLock {
public:
  // O_CREAT lets the lock be taken even when no listener ever made the file. O_CLOEXEC keeps this
  // descriptor out of the vell processes the test spawns, so they do not hold a reference to the
  // lock.
  explicit HeldLock(const fs::path& path) : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(m_fd, 0) << "cannot open " << path;
    // LOCK_NB makes a lock that is already held fail at once instead of blocking the test. Both
    // checks are EXPECTs, so the object still exists after a failure, and the destructor closes
    // m_fd only if it is valid.
    EXPECT_EQ(::flock(m_fd, LOCK_EX | LOCK_NB), 0) << "cannot lock " << path;
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  // Closing the descriptor releases the flock, so the perch shows no waiting listener once the
  // object leaves scope.
  ~HeldLock() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }

private:
  // A descriptor that holds the exclusive lock, or negative if open failed.
  int m_fd;
};

// The record vell wrote for a perch.
json record_of(const fs::path& dir) {
  // A missing file is read as "{}", which parses to an empty object. Unparsable text, with
  // exceptions turned off by the third argument, becomes a discarded value instead of throwing.
  // Callers therefore check is_object or the key they read.
  return json::parse(read_file(dir / "info.json").value_or("{}"), nullptr, false);
}

// Rewrites a perch's record to name a holder that cannot run.
testing::AssertionResult name_dead_holder(const fs::path& dir) {
  json record = record_of(dir);
  // An unparsable record is not an object, so it fails here and is not overwritten.
  if (!record.is_object()) {
    return testing::AssertionFailure() << "no record in " << dir;
  }
  // Only pid changes and every other key keeps its value. The doctor reports below quote this
  // number back in their why strings.
  record["pid"] = 4294967295u;
  return write_file(dir / "info.json", record.dump()) ? testing::AssertionSuccess()
                                                      : testing::AssertionFailure() << "cannot write " << dir;
}

using JsonTest = VellTest;

// One row per sending command, run in order on the perches t, s and
// t-psyche; a row may hold the target's listener lock while it sends.
TEST_F(JsonTest, EverySendDescribesWhatBecameOfTheMessage) {
  // t-psyche exists so that the commune, signoff, schedule-pulse and echo-commune rows have a
  // Psyche perch for t.
  ASSERT_TRUE(setup("t"));
  ASSERT_TRUE(setup("s"));
  ASSERT_TRUE(setup("t-psyche"));
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    bool locked; // the target's listener lock is held while it sends
    std::string line;
    json doc;
  };
  // Builds a send document without message_id, which is new on every run and is checked on its
  // own. pending_uncounted, durable_unconfirmed and warnings are fixed here because nothing in
  // these rows fails.
  auto sent = [](const char* kind, const char* target, const char* sender, int filed, bool deferred, bool waiting,
                 int pending) {
    return json{{"kind", kind},
                {"target", target},
                {"sender", sender},
                {"filed", filed},
                {"deferred", deferred},
                {"listener_waiting", waiting},
                {"pending", pending},
                {"pending_uncounted", false},
                {"durable_unconfirmed", false},
                {"warnings", json::array()}};
  };
  // Returns a copy with one extra string key, for the kinds whose document also carries pulse_at
  // or note.
  auto with = [](json doc, const char* key, const char* value) {
    doc[key] = value;
    return doc;
  };
  // Order matters because nothing reads the inboxes between rows. t's filed and pending counts
  // rise 1, 2, 3 over the first three rows, and t-psyche's rise 1 to 4 over the last four. The
  // reply is the first message into s, so it counts 1. Every locked row reports listener_waiting
  // true, but the deferred one is still described as queued.
  const std::vector<Row> rows = {
      {"deliver, no listener",
       {"deliver", "t", "s", "--json"},
       "one",
       false,
       "SENT:t (queued for the next poll; 1 pending)",
       sent("message", "t", "s", 1, false, false, 1)},
      {"deferred send, a listener",
       {"send", "--deferred", "t", "s", "--json"},
       "two",
       true,
       "SENT:t (queued; deferred: waits for the next normal message; 2 pending)",
       sent("message", "t", "s", 2, true, true, 2)},
      {"send, a listener",
       {"send", "t", "s", "--json"},
       "three",
       true,
       "SENT:t (a listener was waiting and is woken; 3 pending)",
       sent("message", "t", "s", 3, false, true, 3)},
      {"reply",
       {"reply", "s", "t", "--json"},
       "answer",
       false,
       "REPLIED:s (queued for the next poll; 1 pending)",
       sent("reply", "s", "t", 1, false, false, 1)},
      {"commune, the Psyche runs",
       {"live", "commune", "t", "--json"},
       "working on it",
       true,
       "SENT:t-psyche (commune; a listener was waiting and is woken; 1 pending)",
       sent("commune", "t-psyche", "t", 1, false, true, 1)},
      {"signoff, the Psyche runs",
       {"live", "signoff", "t", "--json"},
       std::nullopt,
       true,
       "SENT:t-psyche (INIT_SIGNOFF; a listener was waiting and is woken; 2 pending)",
       sent("signoff", "t-psyche", "t", 2, false, true, 2)},
      {"schedule-pulse",
       {"live", "schedule-pulse", "t", "--at", "1767225600", "--json"},
       "remind me",
       false,
       "SENT:t-psyche (schedule-pulse for 2026-01-01T00:00:00Z; queued for the next poll; 3 pending)",
       with(sent("schedule_pulse", "t-psyche", "t", 3, false, false, 3), "pulse_at", "2026-01-01T00:00:00Z")},
      {"echo-commune",
       {"live", "echo-commune", "t", "--note", "compact", "--json"},
       "brief",
       false,
       "SENT:t-psyche (echo commune, compact; queued for the next poll; 4 pending)",
       with(sent("echo_commune", "t-psyche", "t-psyche", 4, false, false, 4), "note", "compact")},
  };
  // Collects every message_id, so an id repeated across rows fails.
  std::set<std::string> ids;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The perch whose inbox and lock the row concerns is the document's target. For the live rows
    // that is t-psyche, not the t named in the arguments.
    std::string target = row.doc["target"];
    // The optional lives only for this iteration, so a held lock is released before the next row
    // runs.
    std::optional<HeldLock> lock;
    if (row.locked) {
      lock.emplace(perch_dir(target) / ".listener.lock");
    }
    auto run = vell(row.args, row.input);
    EXPECT_EQ(run.status.code, k_exit_ok) << run.err;
    // Standard error holds exactly the marker line and its newline, the same as without --json.
    EXPECT_EQ(run.err, row.line + "\n");
    json doc;
    ASSERT_TRUE(one_document(run.out, doc));
    // The message's id: the one its name in the inbox carries, new each time.
    ASSERT_TRUE(doc.contains("message_id") && doc["message_id"].is_string()) << doc;
    const std::string id = doc["message_id"];
    // regex_match must cover the whole string, so the id is exactly 32 lowercase hexadecimal
    // characters.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_TRUE(ids.insert(id).second) << "an id given twice: " << id;
    auto names = names_in(inbox(target));
    // Exactly one inbox name ends in "+" followed by the id, which ties the document to one filed
    // file.
    EXPECT_EQ(
        std::count_if(names.begin(), names.end(), [&](const std::string& name) { return name.ends_with("+" + id); }), 1)
        << "no message in the inbox of " << target << " carries " << id;
    // With the id removed, the rest must equal the row's expected document key for key.
    doc.erase("message_id");
    EXPECT_EQ(doc, row.doc);
    // pending must also match the number of files actually in the target's inbox, not only what
    // the document says.
    EXPECT_EQ(names.size(), row.doc["pending"].get<std::size_t>());
  }
}

// A real listener: the line says it was woken, and it was; once it has
// ended, the next message is queued. --json leaves the line as it is.
TEST_F(JsonTest, TheSentLineTellsAWokenListenerFromAQueuedMessage) {
  auto listener = start_ready_poll("x", {"--setup"});
  // A null result means no listener could be started, and the test stops here.
  ASSERT_NE(listener, nullptr);
  auto woken = vell({"send", "x", "s"}, "hello");
  EXPECT_EQ(woken.status.code, k_exit_ok) << woken.err;
  // It may have handed the message out already: the count is 1 or 0.
  EXPECT_TRUE(woken.err == "SENT:x (a listener was waiting and is woken; 1 pending)\n" ||
              woken.err == "SENT:x (a listener was waiting and is woken; 0 pending)\n")
      << woken.err;
  // Reading the one message shows that the listener really received it, not only that the line
  // claimed a wake.
  EXPECT_TRUE(listener->read_messages(1)) << listener->error_text();
  // Waiting for the listener to exit after SIGTERM ensures that no listener remains for the sends
  // below.
  listener->send_signal(SIGTERM);
  ASSERT_TRUE(listener->wait_exit().has_value());

  // The same send is made first without and then with --json. An empty string stands for no flag.
  for (const char* json_flag : {"", "--json"}) {
    SCOPED_TRACE(json_flag[0] == '\0' ? "without --json" : "with --json");
    std::vector<std::string> args = {"send", "x", "s"};
    if (json_flag[0] != '\0') {
      args.emplace_back(json_flag);
    }
    // The expected count is the inbox size just before the send plus the one it files. The second
    // iteration's count therefore includes the first iteration's message, for example N and then
    // N+1.
    std::size_t pending = names_in(inbox("x")).size() + 1;
    auto queued = vell(args, "later");
    EXPECT_EQ(queued.status.code, k_exit_ok) << queued.err;
    // With the listener gone, the line must say queued, with or without --json.
    EXPECT_EQ(queued.err, "SENT:x (queued for the next poll; " + std::to_string(pending) + " pending)\n");
  }
}

// A send does not count a large backlog (that would make it cost what the
// backlog costs): it says so, and the messages are all still there.
TEST_F(JsonTest, ASendIntoALargeBacklogSaysItDidNotCountIt) {
  ASSERT_TRUE(setup("big"));
  constexpr int k_backlog = 3000; // more names than 64 KiB of directory holds
  for (int n = 1; n <= k_backlog; ++n) {
    std::string number = std::to_string(n);
    // Names are the number zero-padded to 20 digits, followed by .n.s. For example, n = 7 gives
    // nineteen zeros, then 7, then .n.s.
    std::string name = std::string(20 - number.size(), '0') + number + ".n.s";
    ASSERT_TRUE(write_file(inbox("big") / name, "old " + number));
  }
  // The counter is set to the backlog's size, so the second send below must report filed as 3002,
  // as checked further down.
  ASSERT_TRUE(write_file(perch_dir("big") / ".seq", std::to_string(k_backlog)));
  auto line = vell({"send", "big", "s"}, "new");
  EXPECT_EQ(line.status.code, k_exit_ok) << line.err;
  // The plain line states no number at all.
  EXPECT_EQ(line.err, "SENT:big (queued for the next poll; a large backlog pending, not counted)\n");
  auto doc = vell({"send", "big", "s", "--json"}, "newer");
  ASSERT_EQ(doc.status.code, k_exit_ok) << doc.err;
  // Parsed directly instead of through one_document, because only the counting keys matter here.
  auto parsed = json::parse(doc.out);
  // pending is null instead of a number, and pending_uncounted is true, where every send into a
  // small inbox reports false.
  EXPECT_TRUE(parsed["pending"].is_null()) << doc.out;
  EXPECT_EQ(parsed["pending_uncounted"], true) << doc.out;
  EXPECT_EQ(parsed["filed"], k_backlog + 2) << doc.out;
  // All 3000 old messages and both new ones are still present: 3002 files.
  EXPECT_EQ(names_in(inbox("big")).size(), static_cast<std::size_t>(k_backlog + 2));
}

// list --json in all its forms: a live listener with a deferred message,
// its worker, an offline perch and a broken one.
TEST_F(JsonTest, ListDescribesEveryPerchItShows) {
  // a's listener runs under session s1, which a and its worker both list as their session.
  auto listener = start_ready_poll("a", {"--setup"}, {{"VELL_SESSION_ID", "s1"}});
  ASSERT_NE(listener, nullptr);
  // With a listener present, the deferred message stays pending, which gives a its pending count
  // of 1.
  ASSERT_EQ(vell({"send", "--deferred", "a", "z"}, "kept").status.code, k_exit_ok);
  // The hook runs with a as parent, registers worker a-w1 and prints its id on standard output.
  // The expected worker names the test process as holder.
  auto hook = vell({"hook-subagent-start"}, R"({"session_id":"s1"})", {{"VELL_PARENT_ID", "a"}});
  ASSERT_NE(hook.out.find("VELL_WORKER_ID=a-w1"), std::string::npos) << hook.out << hook.err;
  ASSERT_TRUE(setup("o"));
  // o is set up and then stopped, so it lists as offline while its record still names the test
  // process as holder.
  ASSERT_EQ(vell({"stop", "o"}).status.code, k_exit_ok);
  // b has an inbox but an info.json that is not JSON. It lists as broken, with no holder and no
  // started time.
  fs::create_directories(inbox("b"));
  ASSERT_TRUE(write_file(perch_dir("b") / "info.json", "not json"));

  // started is read back from each perch's own record. The assert below makes sure those reads
  // found strings and not null.
  const json a{{"id", "a"},
               {"state", "active"},
               {"active", true},
               {"pending", 1},
               {"holder_pid", listener->pid()},
               {"listener_running", true},
               {"wake", "inotify"},
               {"session", "s1"},
               {"parent", nullptr},
               {"started", record_of(perch_dir("a"))["started"]},
               {"problem", nullptr}};
  const json worker{{"id", "a-w1"},
                    {"state", "active"},
                    {"active", true},
                    {"pending", 0},
                    {"holder_pid", ::getpid()},
                    {"listener_running", false},
                    {"wake", nullptr},
                    {"session", "s1"},
                    {"parent", "a"},
                    {"started", record_of(worker_dir("a", "a-w1"))["started"]},
                    {"problem", nullptr}};
  const json offline{{"id", "o"},
                     {"state", "offline"},
                     {"active", false},
                     {"pending", 0},
                     {"holder_pid", ::getpid()},
                     {"listener_running", false},
                     {"wake", nullptr},
                     {"session", nullptr},
                     {"parent", nullptr},
                     {"started", record_of(perch_dir("o"))["started"]},
                     {"problem", nullptr}};
  const json broken{{"id", "b"},
                    {"state", "broken"},
                    {"active", false},
                    {"pending", 0},
                    {"holder_pid", nullptr},
                    {"listener_running", false},
                    {"wake", nullptr},
                    {"session", nullptr},
                    {"parent", nullptr},
                    {"started", nullptr},
                    {"problem", "info.json: not valid JSON"}};
  ASSERT_TRUE(a["started"].is_string() && worker["started"].is_string() && offline["started"].is_string());

  struct Form {
    std::vector<std::string> args;
    json listed;
    std::vector<std::string> markers; // on standard error, as without --json
  };
  // Without --all, only a and its worker appear. With --all, broken b comes before offline o, in
  // the order these arrays fix. --verbose changes only the markers on standard error, never the
  // document.
  const std::vector<Form> forms = {
      {{"list", "--json"}, json::array({a, worker}), {"ACTIVE:a", "  ACTIVE:a-w1 (worker of a)"}},
      {{"list", "--verbose", "--json"}, json::array({a, worker}), {"ACTIVE:a pending=1", "  ACTIVE:a-w1"}},
      {{"list", "--all", "--json"},
       json::array({a, worker, broken, offline}),
       {"ACTIVE:a", "BROKEN:b (info.json: not valid JSON)", "OFFLINE:o"}},
      {{"list", "--all", "--verbose", "--json"}, json::array({a, worker, broken, offline}), {"OFFLINE:o pending=0"}},
  };
  for (const auto& form : forms) {
    // The trace label comes from the arguments. Two arguments give "list", three give the middle
    // flag, and four give both flags, for example "--all --verbose".
    SCOPED_TRACE(form.args.size() == 2 ? "list" : form.args[1] + (form.args.size() == 4 ? " " + form.args[2] : ""));
    auto run = vell(form.args);
    EXPECT_EQ(run.status.code, k_exit_ok) << run.err;
    json doc;
    ASSERT_TRUE(one_document(run.out, doc));
    EXPECT_EQ(doc, form.listed);
    for (const auto& marker : form.markers) {
      // Each marker is looked for anywhere in standard error. A row lists only some of the lines.
      EXPECT_NE(run.err.find(marker), std::string::npos) << marker << " not in:\n" << run.err;
    }
  }
}

// An absent state root and one holding only an empty vellery directory both list as []. The absent
// root must not be created.
TEST_F(JsonTest, AnEmptyStoreListsAsAnEmptyArray) {
  const fs::path empty = home() / "empty";
  fs::create_directories(empty / "vellery");
  fs::permissions(empty, fs::perms::owner_all);
  for (const auto& state_root : {home() / "none", empty}) {
    // When all is "--json", the command becomes list --json --json, so the flag is also accepted
    // when given twice.
    for (const char* all : {"--all", "--json"}) {
      SCOPED_TRACE(state_root.filename().string() + " " + all);
      // QRD_HOME points this one run at the chosen state root.
      auto run = vell({"list", all, "--json"}, std::nullopt, {{"QRD_HOME", state_root.string()}});
      EXPECT_EQ(run.status.code, k_exit_ok) << run.err;
      json doc;
      ASSERT_TRUE(one_document(run.out, doc));
      EXPECT_EQ(doc, json::array());
    }
  }
  EXPECT_FALSE(fs::exists(home() / "none")) << "list made a state root";
}

// doctor --json, then --fix --json, then a healthy store: P a stale
// listener, P-w1 its orphan holding one message, P-w9 the empty remains of
// a sweep, B a broken record, and an old temporary file in P.
TEST_F(JsonTest, DoctorDescribesItsFindingsRepairsAndSummary) {
  ASSERT_TRUE(setup("P"));
  auto hook = vell({"hook-subagent-start"}, "", {{"VELL_PARENT_ID", "P"}});
  // The hook, run with P as parent, makes P-w1 and prints its id.
  ASSERT_NE(hook.out.find("VELL_WORKER_ID=P-w1"), std::string::npos) << hook.out << hook.err;
  // The orphan's one message, which the --fix run must move to P.
  ASSERT_TRUE(deliver("P-w1", "z", "orphaned"));
  // Both records now name a pid that cannot run, so P reads as a stale listener and P-w1 as an
  // orphan.
  ASSERT_TRUE(name_dead_holder(perch_dir("P")));
  ASSERT_TRUE(name_dead_holder(worker_dir("P", "P-w1")));
  // A worker directory with nothing in it, which doctor reports as remains.
  fs::create_directories(worker_dir("P", "P-w9"));
  fs::create_directories(inbox("B"));
  ASSERT_TRUE(write_file(perch_dir("B") / "info.json", "not json"));
  const fs::path old_tmp = perch_dir("P") / "tmp" / "1700000000.1.left";
  ASSERT_TRUE(write_file(old_tmp, "half a body"));
  // Two hours back puts the file well past the ten-minute age that its why string states.
  fs::last_write_time(old_tmp, fs::file_time_type::clock::now() - std::chrono::hours(2));

  auto at = [](const fs::path& path) { return path.string(); };
  const json stale = json::array(
      {{{"id", "P"}, {"path", at(perch_dir("P"))}, {"why", "ready marker, but holder pid 4294967295 is not running"}}});
  const json orphans = json::array({{{"id", "P-w1"},
                                     {"path", at(worker_dir("P", "P-w1"))},
                                     {"why", "holder pid 4294967295 is not running; 1 pending"},
                                     {"parent", "P"},
                                     {"pending", 1}}});
  const json broken = json::array({{{"id", "B"}, {"path", at(perch_dir("B"))}, {"why", "info.json: not valid JSON"}}});
  const json remains = json::array({{{"id", "P-w9"},
                                     {"path", at(worker_dir("P", "P-w9"))},
                                     {"why", "an empty worker directory, left by a sweep that stopped"}}});
  const json files = json::array({{{"id", "P"}, {"path", at(old_tmp)}, {"why", "older than 10 minutes"}}});
  // Findings are the same in the report run and the --fix run. Only fix, fixed and left_alone
  // differ, and summary's fixed and left_alone are their lengths. problems stays 5, one for each
  // non-empty finding list: stale, orphans, broken, remains and files.
  auto document = [&](bool fix, json fixed, json left_alone) {
    std::size_t repaired = fixed.size();
    std::size_t left = left_alone.size();
    return json{
        {"fix", fix},
        {"stale_listeners", stale},
        {"orphan_workers", orphans},
        {"stranded_workers", json::array()},
        {"broken_records", broken},
        {"leftover_directories", remains},
        {"leftover_files", files},
        {"fifo_listeners", json::array()},
        {"fixed", std::move(fixed)},
        {"left_alone", std::move(left_alone)},
        {"failures", json::array()},
        {"summary", {{"healthy", false}, {"problems", 5}, {"fixed", repaired}, {"left_alone", left}, {"failures", 0}}}};
  };
  // One repair entry. moved is the number of messages carried off and is null when none moved.
  // kept_aside is null in every entry here.
  auto fixed = [](const char* id, const std::string& path, const char* action, json moved = nullptr) {
    return json{{"id", id}, {"path", path}, {"action", action}, {"moved", moved}, {"kept_aside", nullptr}};
  };
  // What doctor reports once every problem is gone: every list is empty and healthy is true.
  const json healthy{
      {"fix", false},
      {"stale_listeners", json::array()},
      {"orphan_workers", json::array()},
      {"stranded_workers", json::array()},
      {"broken_records", json::array()},
      {"leftover_directories", json::array()},
      {"leftover_files", json::array()},
      {"fifo_listeners", json::array()},
      {"fixed", json::array()},
      {"left_alone", json::array()},
      {"failures", json::array()},
      {"summary", {{"healthy", true}, {"problems", 0}, {"fixed", 0}, {"left_alone", 0}, {"failures", 0}}}};

  struct Step {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    json doc;
    // An optional check or cleanup, run after the step's document has been compared.
    std::function<void()> after = nullptr;
  };
  // Order matters. The report exits k_exit_not_found, and so does --fix, because it leaves B
  // alone. The --fix run removes what the report found, and its after step deletes B, so the third
  // run finds a healthy store and exits k_exit_ok.
  const std::vector<Step> steps = {
      {"report", {"doctor", "--json"}, k_exit_not_found, document(false, json::array(), json::array())},
      {"fix: the broken record is left alone",
       {"doctor", "--fix", "--json"},
       k_exit_not_found,
       document(true,
                json::array({fixed("P", at(perch_dir("P")), "removed_ready_marker"),
                             fixed("P-w1", at(worker_dir("P", "P-w1")), "swept_orphan", 1),
                             fixed("P-w9", at(worker_dir("P", "P-w9")), "removed_directory"),
                             fixed("P", at(old_tmp), "removed_file")}),
                json::array(
                    {{{"id", "B"},
                      {"path", at(perch_dir("B"))},
                      {"why", "a broken record; repair or remove " + at(perch_dir("B") / "info.json") + " by hand"}}})),
       [&] {
         EXPECT_EQ(names_in(inbox("P")).size(), 1u) << "the orphan's message did not reach its parent";
         // B is removed by hand, as its left_alone entry asks, so that the last step finds nothing
         // wrong.
         fs::remove_all(perch_dir("B"));
       }},
      {"healthy", {"doctor", "--json"}, k_exit_ok, healthy},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto run = vell(step.args);
    EXPECT_EQ(run.status.code, step.exit_code) << run.err;
    json doc;
    ASSERT_TRUE(one_document(run.out, doc));
    EXPECT_EQ(doc, step.doc) << run.err;
    if (step.after) {
      step.after();
    }
  }
}

// session-resume --json: lead (session s1, two messages) with a running
// Psyche, other (session s2); a clear asks lead's Psyche for a summary.
TEST_F(JsonTest, SessionResumeDescribesTheSessionsPerches) {
  // lead and other are in sessions s1 and s2. The s1 row expects only lead, so lead-psyche belongs
  // to neither session.
  ASSERT_TRUE(setup("lead", {{"VELL_SESSION_ID", "s1"}}));
  ASSERT_TRUE(setup("other", {{"VELL_SESSION_ID", "s2"}}));
  ASSERT_TRUE(setup("lead-psyche"));
  ASSERT_TRUE(deliver("lead", "x", "one"));
  ASSERT_TRUE(deliver("lead", "x", "two"));
  // Held for the whole test, the lock makes lead-psyche look as if its listener runs, which lets
  // the clear row ask it for a summary.
  HeldLock psyche(perch_dir("lead-psyche") / ".listener.lock");

  // An expected perch entry: its id, its pending count, and the poll command that listens on it
  // again.
  auto perch = [](const char* id, int pending) {
    return json{{"id", id}, {"pending", pending}, {"listen", std::string("vell poll ") + id + " --setup"}};
  };
  auto resumed = [](json session, json perches, json summary_from) {
    return json{{"session", std::move(session)},
                {"perches", std::move(perches)},
                {"reply", "vell reply SENDER YOUR_PERCH_ID < message"},
                {"summary_requested_from", std::move(summary_from)},
                {"warnings", json::array()}};
  };
  struct Row {
    const char* name;
    std::string payload;
    json doc;
  };
  // The rows run in order. The clear row files the summary request, so lead-psyche has 1 pending
  // by the no-payload row. That row has a null session and lists every perch, lead-psyche
  // included.
  const std::vector<Row> rows = {
      {"s1 after a clear", R"({"session_id":"s1","source":"clear"})",
       resumed("s1", json::array({perch("lead", 2)}), "lead-psyche")},
      {"s2", R"({"session_id":"s2"})", resumed("s2", json::array({perch("other", 0)}), nullptr)},
      {"no payload: every normal perch", "",
       resumed(nullptr, json::array({perch("lead", 2), perch("lead-psyche", 1), perch("other", 0)}), nullptr)},
      {"a session without perches", R"({"session_id":"nobody"})", resumed("nobody", json::array(), nullptr)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = vell({"session-resume", "--json"}, row.payload);
    EXPECT_EQ(run.status.code, k_exit_ok) << run.err;
    json doc;
    ASSERT_TRUE(one_document(run.out, doc));
    EXPECT_EQ(doc, row.doc) << run.err;
  }
  // Only the clear row asks, so exactly one request was filed across all four rows.
  EXPECT_EQ(names_in(inbox("lead-psyche")).size(), 1u) << "the summary request was not filed";

  SCOPED_TRACE("a payload that is not JSON: the hook still exits 0");
  // The hook exits 0 even on a bad payload, so the object's exit_code is 0 too.
  expect_error_object(vell({"session-resume", "--json"}, "{not json"), k_exit_ok,
                      "the hook payload is not a JSON object");
}

// Every error, the parser's included, is one object on standard output
// besides its usual line on standard error.
TEST_F(JsonTest, ErrorsAreOneObjectWithTheExitCode) {
  ASSERT_TRUE(setup("t"));
  ASSERT_TRUE(setup("s"));
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int exit_code;
    std::string error; // exactly, or as a part when `part` is set
    bool part = false;
    std::string line = {}; // how its line on standard error starts, when the row says
  };
  // Rows with part set need the error to contain the given text, and the other rows need it to be
  // equal. A row with an empty line passes starts_with for any standard error.
  const std::vector<Row> rows = {
      {"an unknown option", {"list", "--json", "--bogus"}, std::nullopt, k_exit_usage, "--bogus", true},
      {"an unknown command", {"bogus", "--json"}, std::nullopt, k_exit_usage, "unknown command 'bogus'"},
      {"no command", {"--json"}, std::nullopt, k_exit_usage, "subcommand", true},
      {"a command without --json", {"poll", "t", "--json"}, std::nullopt, k_exit_usage, "--json", true},
      // A marker stands alone at the start of its line; a command's own error names it.
      {"no such perch",
       {"send", "nosuch", "s", "--json"},
       "a body",
       k_exit_not_found,
       "NO_PERCH:nosuch",
       false,
       "NO_PERCH:nosuch\n"},
      {"an empty body",
       {"send", "t", "s", "--json"},
       "",
       k_exit_usage,
       "message body is empty; nothing was sent",
       false,
       "vell: message body is empty"},
      {"a command's own error",
       {"live", "signoff", "t", "a", "b", "--json"},
       std::nullopt,
       k_exit_usage,
       "expected [SELF_ID] [true|false]",
       false,
       "vell live signoff: expected [SELF_ID]"},
      {"a hook's error",
       {"session-resume", "--json"},
       "{not json",
       k_exit_ok,
       "hook payload",
       true,
       "vell session-resume: "},
      {"nothing to answer", {"reply", "s", "t", "--json"}, "a body", k_exit_not_found, "NO_MESSAGES:", true},
      {"no Psyche",
       {"live", "commune", "t", "--json"},
       "a body",
       k_exit_not_found,
       "no Psyche perch 't-psyche' for 't'; nothing was sent"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = vell(row.args, row.input);
    json doc;
    // Parsed before the exit code is checked, because even a usage error from the parser must
    // write its object.
    ASSERT_TRUE(one_document(run.out, doc));
    EXPECT_EQ(run.status.code, row.exit_code) << run.err;
    // The object has exactly two keys and error is a string. exit_code must equal the real exit
    // code.
    ASSERT_TRUE(doc.is_object() && doc.size() == 2 && doc["error"].is_string()) << doc;
    EXPECT_EQ(doc["exit_code"], row.exit_code);
    std::string error = doc["error"];
    if (row.part) {
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, row.error);
    }
    // The JSON error text must also appear on standard error.
    EXPECT_NE(run.err.find(error), std::string::npos) << "standard error does not say it:\n" << run.err;
    EXPECT_TRUE(run.err.starts_with(row.line)) << run.err;
  }
  // None of these rows, the sends included, leaves a message in t's inbox.
  EXPECT_TRUE(names_in(inbox("t")).empty()) << "a failed send filed a message";
}

// A document that cannot be written fails a command whose answer it is,
// but not a send: its message is filed, and sending again would repeat it.
TEST_F(JsonTest, ADocumentThatCannotBeWrittenFailsOnlyWhatFiledNothing) {
  ASSERT_TRUE(setup("t"));
  // A shell line that reruns $0 with its arguments and sends standard output to /dev/full, where
  // every write fails.
  const std::string to_full = "\"$0\" \"$@\" >/dev/full";
  auto send = vell_through_shell(to_full, {"send", "t", "s", "--json"}, "a body");
  // The send still exits 0 with its message filed and a complaint on standard error. If the send
  // failed, running it again would file the same message twice.
  EXPECT_EQ(send.status.code, k_exit_ok) << send.err;
  EXPECT_NE(send.err.find("SENT:t ("), std::string::npos) << send.err;
  EXPECT_NE(send.err.find("cannot write the JSON document to standard output"), std::string::npos) << send.err;
  EXPECT_EQ(names_in(inbox("t")).size(), 1u);

  auto list = vell_through_shell(to_full, {"list", "--json"});
  // list filed nothing, so a document it cannot write fails the command with k_exit_system, which
  // is 3.
  EXPECT_EQ(list.status.code, k_exit_system) << list.err;
  EXPECT_NE(list.err.find("cannot write the JSON document to standard output"), std::string::npos) << list.err;
}

// ---------------------------------------------------------------------------
// One failed system call: a command that fails half-way writes only the
// error object; a send whose look after filing fails says what it cannot
// tell, in the line and the document, and still exits 0.

class JsonFaultTest : public StraceTest {
protected:
  // The run of `args` with the first (or last) call of one of `syscalls`
  // touching `fragment` failed with EIO. The clean run and the failed one
  // both start from the state root saved before (save_root).
  TracedRun fail_call(const std::vector<std::string>& syscalls, const std::string& fragment, bool last,
                      const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
                      const Env& env = {}) {
    // Restoring before each run makes the clean trace and the injected run start from the same
    // state, so the call chosen from the clean run is the one that fails.
    restore_root();
    auto clean = trace_vell(args, input, env);
    restore_root();
    for (const auto& name : syscalls) {
      // Syscall names are tried in the order given, and the first name with a call touching
      // fragment is used. last picks that name's final matching call, otherwise its first.
      auto found = occurrences_of(clean.calls, name, fragment);
      if (!found.empty()) {
        return inject_vell({name, last ? found.back() : found.front(), false, "EIO"}, args, input, env);
      }
    }
    // With no matching call there is nothing to inject. An empty TracedRun comes back, and its
    // missing output fails the caller's assert.
    ADD_FAILURE() << "no call of the clean run touches " << fragment;
    return {};
  }
};

TEST_F(JsonFaultTest, ACommandThatFailsHalfWayWritesOnlyTheErrorObject) {
  ASSERT_TRUE(setup("a"));
  ASSERT_TRUE(setup("b"));
  // Saved after both perches exist, so every traced run starts with a and b.
  save_root();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string error;
    std::string without_json; // what standard output holds without --json: it did get half-way
  };
  const std::vector<Row> rows = {
      {"list --all",
       {"list", "--all"},
       std::nullopt,
       "1 perch(es) could not be looked at; the list above is incomplete",
       ""},
      {"session-resume",
       {"session-resume"},
       "",
       "1 perch(es) could not be looked at; the list is incomplete",
       "- perch a: 0 pending messages"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto args = row.args;
    args.emplace_back("--json");
    // The first getdents64 on b's inbox fails, so looking at b fails. The closing > ends the
    // traced descriptor path, so longer paths under that inbox do not match.
    auto run = fail_call({"getdents64"}, "/vellery/b/inbox>", false, args, row.input);
    ASSERT_TRUE(run.output) << run.describe();
    // With --json, standard output holds only the error object and nothing of the partial list,
    // and the exit code is k_exit_system.
    expect_error_object(*run.output, k_exit_system, row.error);
    EXPECT_NE(run.output->err.find("Input/output error"), std::string::npos) << run.output->err;
    // Without --json, session-resume has already printed a's line before b failed. This is the
    // partial output that --json must hold back.
    if (!row.without_json.empty()) {
      auto human = fail_call({"getdents64"}, "/vellery/b/inbox>", false, row.args, row.input);
      ASSERT_TRUE(human.output) << human.describe();
      EXPECT_NE(human.output->out.find(row.without_json), std::string::npos) << human.output->out;
    }
  }
}

TEST_F(JsonFaultTest, ASendWhoseLookAfterFilingFailsSaysWhatItCannotTell) {
  ASSERT_TRUE(setup("t"));
  ASSERT_TRUE(deliver("t", "s", "earlier")); // the counter is there: filing itself lists nothing
  save_root();
  struct Row {
    const char* name;
    std::vector<std::string> syscalls;
    std::string fragment;
    Env env;
    std::string line;
    json listener_waiting;
    json pending;
    bool durable_unconfirmed;
    std::string warning; // a part of the one warning
  };
  // Each row fails the last matching call, so the message is filed and only the look afterwards
  // fails: the lock probe, the inbox count, or the inbox sync requested through VELL_DURABLE. The
  // earlier message makes the count 2 where counting still works.
  const std::vector<Row> rows = {
      {"the listener probe",
       {"openat", "open"},
       "/t/.listener.lock>",
       {},
       "SENT:t (filed; whether a listener was waiting cannot be told; 2 pending)",
       nullptr,
       2,
       false,
       "whether a listener waits for it cannot be told"},
      {"the count",
       {"getdents64"},
       "/t/inbox>",
       {},
       "SENT:t (queued for the next poll; pending count unknown)",
       false,
       nullptr,
       false,
       "how many messages are pending cannot be told"},
      {"the durable sync of the inbox",
       {"fsync", "fdatasync"},
       "/t/inbox>",
       {{"VELL_DURABLE", "1"}},
       "SENT:t (queued for the next poll; 2 pending)",
       false,
       2,
       true,
       "syncing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto run = fail_call(row.syscalls, row.fragment, true, {"send", "t", "s", "--json"}, "the body", row.env);
    ASSERT_TRUE(run.output) << run.describe();
    EXPECT_EQ(run.output->status.code, k_exit_ok) << run.output->err;
    const std::string& err = run.output->err;
    // Only the first line of standard error must equal the row's line. The warning is checked
    // elsewhere in standard error below.
    EXPECT_EQ(err.substr(0, err.find('\n')), row.line);
    json doc;
    ASSERT_TRUE(one_document(run.output->out, doc));
    // What cannot be told is null in the document, such as listener_waiting for the probe row or
    // pending for the count row, while the other key keeps its value.
    EXPECT_EQ(doc["listener_waiting"], row.listener_waiting);
    EXPECT_EQ(doc["pending"], row.pending);
    EXPECT_EQ(doc["durable_unconfirmed"], row.durable_unconfirmed);
    // Exactly one warning, which names what could not be told and carries the EIO message.
    ASSERT_EQ(doc["warnings"].size(), 1u) << doc;
    std::string warning = doc["warnings"][0];
    EXPECT_NE(warning.find(row.warning), std::string::npos) << warning;
    EXPECT_NE(warning.find("Input/output error"), std::string::npos) << warning;
    EXPECT_NE(err.find(warning), std::string::npos) << "the warning is not on standard error:\n" << err;
    // The bodies are the delivered one and then this send's, each once, whichever call failed.
    EXPECT_EQ(bodies_in(inbox("t")), (std::vector<std::string>{"earlier", "the body"})) << "not filed exactly once";
  }
}

} // namespace
} // namespace vell_behaviour
