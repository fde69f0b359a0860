// plugin/qrd/agent-adapter-json.sh between `vell live psyche-run` and a host
// in headless JSON mode (the stand-in tests/psyche/standin_json_host.cpp):
// what the host is given, that its response is delivered exactly and its
// conversation resumed, and that an answer the adapter cannot trust delivers
// nothing and leaves the input in the inbox.
#include "psyche_support.hpp"

#include <sstream>

namespace vell_behaviour {
namespace {

// One invocation of the stand-in host, as it recorded it.
struct HostCall {
  std::vector<std::string> args;
  std::string input;
};

// What the adapter's lines look like in psyche-run's log.
const std::string k_logged = "vell psyche-run: agent: agent-adapter-json: ";
const std::string k_host = std::string("host '") + STANDIN_JSON_HOST + "' ";

class PsycheAdapterTest : public PsycheTest {
protected:
  void SetUp() override {
    PsycheTest::SetUp();
    for (const auto& dir : {host_log(), tmp_dir(), fixtures()}) {
      ASSERT_TRUE(fs::create_directory(dir)) << dir;
    }
  }

  fs::path host_log() const { return home() / "host-log"; }
  // The adapter's TMPDIR, so that anything it leaves behind shows.
  fs::path tmp_dir() const { return home() / "tmp"; }
  fs::path fixtures() const { return home() / "fixtures"; }
  fs::path session_file() const { return perch_dir(k_psyche) / "agent-session"; }

  // The adapter's settings for the stand-in host. The white space and the
  // `*` show that the options are split and never globbed (the state root,
  // the adapter's working directory, is not empty).
  Env adapter_env() const {
    return {{"ADAPTER_HOST", STANDIN_JSON_HOST},
            {"ADAPTER_HOST_OPTIONS", " --print  --output-format json --tools *"},
            {"ADAPTER_PROMPT_OPTION", "--system-prompt-file"},
            {"ADAPTER_RESUME_OPTION", "--resume"},
            {"JSONHOST_LOG", host_log().string()},
            {"TMPDIR", tmp_dir().string()}};
  }

  RunSetup adapter_run() const {
    return {.extra = {"--agent", JSON_ADAPTER}, .env = adapter_env(), .agent_option = false};
  }

  // The arguments the host should get from the adapter inside a run.
  std::vector<std::string> host_args(const std::string& resume = {}) const {
    std::vector<std::string> args = {"--print",
                                     "--output-format",
                                     "json",
                                     "--tools",
                                     "*",
                                     "--system-prompt-file",
                                     (agent_dir(k_self) / "psyche-prompt.md").string()};
    if (!resume.empty()) {
      args.insert(args.end(), {"--resume", resume});
    }
    return args;
  }

  // A directive line that has the host answer with exactly `bytes`.
  std::string respond_with(const std::string& bytes) {
    fs::path file = fixtures() / (std::to_string(++m_fixtures) + ".txt");
    EXPECT_TRUE(write_file(file, bytes)) << file;
    return "JSONHOST response-of " + file.string() + "\n";
  }

  std::vector<HostCall> host_calls() const {
    std::vector<HostCall> all;
    for (int n = 1;; ++n) {
      auto text = read_file(host_log() / (std::to_string(n) + ".txt"));
      if (!text) {
        return all;
      }
      const std::string mark = "--- input ---\n";
      auto split = text->find(mark);
      if (split == std::string::npos) {
        ADD_FAILURE() << "host record " << n << " is garbled:\n" << *text;
        return all;
      }
      HostCall call;
      std::istringstream head(text->substr(0, split));
      for (std::string line; std::getline(head, line);) {
        call.args.push_back(line);
      }
      call.input = text->substr(split + mark.size());
      all.push_back(std::move(call));
    }
  }

  // Nothing of the adapter's is left in its TMPDIR or beside the session file.
  testing::AssertionResult left_nothing_behind() const {
    if (auto left = names_in(tmp_dir()); !left.empty()) {
      return testing::AssertionFailure() << "left in TMPDIR: " << left[0];
    }
    for (const auto& name : names_in(perch_dir(k_psyche))) {
      if (name.starts_with("agent-session.")) {
        return testing::AssertionFailure() << "left beside the session file: " << name;
      }
    }
    return testing::AssertionSuccess();
  }

  // Runs the adapter alone, as the wrapper would, in `dir` with the session
  // file `dir/session`.
  vell_test::Output run_adapter(const fs::path& dir, const std::string& input, const Env& extra = {}) const {
    Env env = adapter_env();
    env.insert(env.end(), {{"PSYCHE_PROMPT_FILE", (dir / "prompt.md").string()},
                           {"PSYCHE_SESSION_FILE", (dir / "session").string()},
                           {"PSYCHE_RESUME", ""}});
    env.insert(env.end(), extra.begin(), extra.end());
    auto opts = options("/bin/sh", {JSON_ADAPTER}, env);
    opts.working_dir = dir.string();
    std::string error;
    auto result = vell_test::run_to_completion(opts, input, error, k_liveness);
    if (!result) {
      ADD_FAILURE() << "the adapter: " << error;
      return vell_test::Output{vell_test::ExitStatus{-1, 0}, "", ""};
    }
    return *result;
  }

private:
  int m_fixtures = 0;
};

// ---------------------------------------------------------------------------
// Through psyche-run

TEST_F(PsycheAdapterTest, TheHostsMarkersAreDeliveredAndEachConversationResumed) {
  auto run = start_ready_run(k_self, adapter_run());
  ASSERT_NE(run, nullptr);
  const std::vector<std::string> sent = {
      "hello\nJSONHOST reply hi alice\n",
      "JSONHOST notify alice asked something\n",
      "JSONHOST reply one\nJSONHOST notify two\n",
  };
  for (const auto& body : sent) {
    ASSERT_TRUE(send("alice", body));
  }
  ASSERT_TRUE(wait_handled());
  ASSERT_TRUE(stop(*run));

  // The stop's last save is a fourth input.
  auto calls = host_calls();
  ASSERT_EQ(calls.size(), sent.size() + 1);
  EXPECT_EQ(calls.back().input, stop_save_input());
  // Every host answer names a new conversation: each input resumes the one before.
  const std::vector<std::string> resumes = {"", "session-1", "session-2", "session-3"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("invocation " + std::to_string(i + 1));
    EXPECT_EQ(calls[i].args, host_args(resumes[i]));
    EXPECT_EQ(calls[i].input, (i == 0 ? fresh_baseline() : "") + message_input("alice", sent[i]));
  }
  EXPECT_EQ(read_file(session_file()), "session-4\n");
  EXPECT_EQ(mail("alice"), (std::vector<Mail>{{k_psyche, "hi alice\n"}, {k_psyche, "one\n"}}));
  EXPECT_EQ(mail(k_self), (std::vector<Mail>{{k_psyche, "alice asked something\n"}, {k_psyche, "two\n"}}));
  EXPECT_EQ(run->error_text().find(k_logged), std::string::npos) << run->error_text();
  EXPECT_TRUE(left_nothing_behind());
}

// Each answer carries a reply that a careless adapter would pass on; the
// first failed attempt shows it all, the retries (after 1 s) are not awaited.
TEST_F(PsycheAdapterTest, AnAnswerThatCannotBeTrustedDeliversNothingAndKeepsTheInput) {
  struct Case {
    const char* name;
    std::string body;
    std::string logged; // what the adapter says after "host 'PATH' "
  };
  const std::vector<Case> cases = {
      {"the host exits non-zero", "JSONHOST reply leaked\nJSONHOST exit 3\n",
       "exited with status 3; its output is not used\n"},
      {"JSON cut short", "JSONHOST raw {\"result\":\"[REPLY]leaked[/REPLY]\",\n", "did not print JSON: "},
      {"text after the object", "JSONHOST raw {\"result\":\"[REPLY]leaked[/REPLY]\"} and more\n",
       "did not print JSON: "},
      {"two objects", "JSONHOST raw {\"result\":\"[REPLY]leaked[/REPLY]\"}{\"result\":\"x\"}\n",
       "printed 2 JSON values, not one object\n"},
      {"no output at all", "JSONHOST raw \n", "printed nothing\n"},
      {"an array", "JSONHOST raw [\"[REPLY]leaked[/REPLY]\"]\n", "printed a JSON array, not an object\n"},
      {"no response field",
       "JSONHOST reply leaked\nJSONHOST omit result\nJSONHOST set text \"[REPLY]leaked[/REPLY]\"\n",
       "printed no result field\n"},
      {"a response that is not a string", "JSONHOST set result [\"[REPLY]leaked[/REPLY]\"]\n",
       "printed result as a JSON array, not a string\n"},
      {"a null response", "JSONHOST set result null\n", "printed result as a JSON null, not a string\n"},
      {"the error flag", "JSONHOST reply leaked\nJSONHOST notify leaked too\nJSONHOST set is_error true\n",
       "reported an error (is_error is true): [REPLY]leaked[/REPLY]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = host_calls().size();
    auto run = start_ready_run(k_self, adapter_run());
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(send("alice", c.body));
    ASSERT_TRUE(wait_logged(*run, "(attempt 1 of 5)"));
    ASSERT_TRUE(stop(*run));

    auto calls = host_calls();
    ASSERT_GT(calls.size(), before) << "the host was never run";
    // The reply hidden in the body reaches the host quoted, as every marker token a sender writes.
    std::string read = c.body;
    for (const std::string token : {"[REPLY]", "[/REPLY]"}) {
      for (auto at = read.find(token); at != std::string::npos; at = read.find(token, at + 2)) {
        read.insert(at + 1, "\\");
      }
    }
    EXPECT_EQ(calls[before].input, fresh_baseline() + message_input("alice", read));
    EXPECT_NE(run->error_text().find(k_logged + k_host + c.logged), std::string::npos) << run->error_text();
    EXPECT_EQ(mail(k_psyche), (std::vector<Mail>{{"alice", c.body}}));
    EXPECT_TRUE(mail("alice").empty());
    EXPECT_TRUE(mail(k_self).empty());
    EXPECT_FALSE(fs::exists(session_file())) << "the id of an answer that was not used was saved";
    EXPECT_TRUE(left_nothing_behind());
    // The next case starts from an empty inbox.
    for (const auto& name : names_in(inbox(k_psyche))) {
      fs::remove(inbox(k_psyche) / name);
    }
  }
}

// The time limit kills the adapter outright, most likely while it waits for
// the host: nothing it made may need a trap to go.
TEST_F(PsycheAdapterTest, AnAdapterKilledAtTheTimeLimitLeavesNothingBehind) {
  RunSetup how = adapter_run();
  how.extra.insert(how.extra.end(), {"--agent-timeout", "1"});
  auto run = start_ready_run(k_self, how);
  ASSERT_NE(run, nullptr);
  const std::string body = "JSONHOST sleep 30\nJSONHOST reply too late\n";
  ASSERT_TRUE(send("alice", body));
  ASSERT_TRUE(wait_logged(*run, "(attempt 1 of 5)"));
  ASSERT_TRUE(stop(*run));
  EXPECT_FALSE(host_calls().empty()) << "the host was never run";
  EXPECT_EQ(mail(k_psyche), (std::vector<Mail>{{"alice", body}}));
  EXPECT_TRUE(mail("alice").empty());
  EXPECT_TRUE(left_nothing_behind());
}

TEST_F(PsycheAdapterTest, AResponseOfManyLinesAndCharactersArrivesExactly) {
  // The reply body as vell delivers it: the white space around it goes, a
  // final newline comes.
  const std::string body = "line one, \"quoted\" and 'single'\n"
                           "\tline two: back\\slash, \\n and \\u00e9 as text, a CR\r here\n"
                           "\n"
                           "ünïcødé — ✓ 🎉 \xe2\x80\xa8 after a line separator";
  const std::string response =
      "Words the wrapper ignores.\n[REPLY]\n  " + body + "\n\n[/REPLY]\n[NOTIFY]" + body + "[/NOTIFY]";
  auto run = start_ready_run(k_self, adapter_run());
  ASSERT_NE(run, nullptr);
  // As the host writes it, and with everything beyond ASCII as \u escapes.
  ASSERT_TRUE(send("alice", respond_with(response)));
  ASSERT_TRUE(send("alice", respond_with(response) + "JSONHOST ascii\n"));
  ASSERT_TRUE(wait_handled());
  ASSERT_TRUE(stop(*run));
  EXPECT_EQ(mail("alice"), (std::vector<Mail>{{k_psyche, body + "\n"}, {k_psyche, body + "\n"}}));
  EXPECT_EQ(mail(k_self), (std::vector<Mail>{{k_psyche, body + "\n"}, {k_psyche, body + "\n"}}));
}

TEST_F(PsycheAdapterTest, AnAnswerWithoutAUsableIdIsHandledWithAWarningAndTheIdBeforeIsKept) {
  auto run = start_ready_run(k_self, adapter_run());
  ASSERT_NE(run, nullptr);
  const std::vector<std::string> unusable = {"JSONHOST set session_id 42\n", "JSONHOST omit session_id\n",
                                             "JSONHOST set session_id \"\"\n",
                                             "JSONHOST set session_id \"two\\nlines\"\n"};
  ASSERT_TRUE(send("alice", "JSONHOST reply first\n"));
  for (std::size_t i = 0; i < unusable.size(); ++i) {
    ASSERT_TRUE(send("alice", unusable[i] + "JSONHOST reply handled " + std::to_string(i) + "\n"));
  }
  ASSERT_TRUE(send("alice", "JSONHOST reply last\n"));
  ASSERT_TRUE(wait_handled());
  ASSERT_TRUE(stop(*run));

  auto calls = host_calls();
  ASSERT_EQ(calls.size(), unusable.size() + 3) << "each message and the stop's last save";
  EXPECT_EQ(calls[0].args, host_args());
  for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
    SCOPED_TRACE("invocation " + std::to_string(i + 1));
    EXPECT_EQ(calls[i].args, host_args("session-1")) << "the first answer's id, which none after replaced";
  }
  EXPECT_EQ(calls.back().args, host_args("session-" + std::to_string(calls.size() - 1))) << "the last message's id";
  EXPECT_EQ(read_file(session_file()), "session-" + std::to_string(calls.size()) + "\n");
  std::vector<Mail> expected = {{k_psyche, "first\n"}};
  for (std::size_t i = 0; i < unusable.size(); ++i) {
    expected.push_back({k_psyche, "handled " + std::to_string(i) + "\n"});
  }
  expected.push_back({k_psyche, "last\n"});
  EXPECT_EQ(mail("alice"), expected);
  const std::string warning =
      k_logged + "warning: " + k_host + "printed no usable session_id; the conversation id is not saved\n";
  std::size_t warnings = 0;
  for (auto at = run->error_text().find(warning); at != std::string::npos;
       at = run->error_text().find(warning, at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, unusable.size()) << run->error_text();
  EXPECT_TRUE(left_nothing_behind());
}

// ---------------------------------------------------------------------------
// The adapter alone

TEST_F(PsycheAdapterTest, AloneItPrintsTheResponseByteForByteAndReplacesTheSessionFile) {
  const std::vector<std::pair<const char*, std::string>> responses = {
      {"no final newline", "[REPLY]done[/REPLY]"},
      {"white space around, two final newlines", "  \n\tsaid\n\n"},
      {"quotes, backslashes, controls and unicode", "\"q\" \\ \\n \\u0041 \t\r\n\x01 é — ✓ 🎉 \xe2\x80\xa8 end"},
      {"empty", ""},
  };
  const fs::path dir = home() / "alone";
  ASSERT_TRUE(fs::create_directory(dir));
  // An id left by an earlier invocation is replaced, never appended to.
  ASSERT_TRUE(write_file(dir / "session", "an older, longer conversation id\n"));
  int n = 0;
  for (const auto& [name, response] : responses) {
    for (const char* form : {"", "JSONHOST ascii\n"}) {
      SCOPED_TRACE(std::string(name) + (*form != '\0' ? ", \\u escapes" : ""));
      auto out = run_adapter(dir, respond_with(response) + form);
      ++n;
      EXPECT_EQ(out.status.code, 0) << out.err;
      EXPECT_EQ(out.out, response);
      EXPECT_EQ(out.err, "");
      EXPECT_EQ(read_file(dir / "session"), "session-" + std::to_string(n) + "\n");
      EXPECT_EQ(names_in(dir), (std::vector<std::string>{"session"}));
      EXPECT_TRUE(left_nothing_behind());
    }
  }
}

// The host has handled the input by then: failing would have it handle it again.
TEST_F(PsycheAdapterTest, AloneAnIdItCannotSaveIsAWarningAndTheResponseIsStillPrinted) {
  const fs::path dir = home() / "alone";
  ASSERT_TRUE(fs::create_directory(dir));
  const std::string session = (dir / "gone" / "session").string();
  auto out = run_adapter(dir, "JSONHOST reply handled\n", {{"PSYCHE_SESSION_FILE", session}});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_EQ(out.out, "[REPLY]handled[/REPLY]\n");
  EXPECT_EQ(out.err, "agent-adapter-json: warning: cannot write the conversation id to " + session + "\n");
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(PsycheAdapterTest, AloneItRefusesToStartWithoutJqOrItsHost) {
  const fs::path dir = home() / "alone";
  const fs::path empty_path = home() / "empty-path";
  ASSERT_TRUE(fs::create_directory(dir));
  ASSERT_TRUE(fs::create_directory(empty_path));
  const std::string no_host = (home() / "no-such-host").string();
  struct Case {
    const char* name;
    Env env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no jq on PATH",
       {{"PATH", empty_path.string()}},
       "agent-adapter-json: jq is not installed: it is needed to read the host's JSON\n"},
      {"no such host",
       {{"ADAPTER_HOST", no_host}},
       "agent-adapter-json: host '" + no_host + "' not found (set ADAPTER_HOST)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_adapter(dir, "JSONHOST reply never\n", c.env);
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, c.err);
    EXPECT_TRUE(host_calls().empty());
    EXPECT_TRUE(names_in(dir).empty());
    EXPECT_TRUE(left_nothing_behind());
  }
}

} // namespace
} // namespace vell_behaviour
