// vell live psyche-run driving the stand-in agent (tests/psyche/): what the
// agent is given, where its markers go, pulses, signoff, history, and that
// no input is lost when the agent fails, hangs, or the run is stopped or
// killed.
#include "psyche_support.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace vell_behaviour {
namespace {

// ---------------------------------------------------------------------------
// What the agent is given

TEST_F(PsycheTest, ACommuneReachesTheAgentDecodedExactlyAsTyped) {
  // The run is started once and serves both cases in turn, so case i is the (i+1)-th invocation
  // and only the first one carries the baseline blocks.
  auto run = start_ready_run(k_self);
  ASSERT_NE(run, nullptr);
  // Each case pairs the text piped to `vell live commune` with the text the agent should see
  // between the EVENT tags. Only the trailing newline differs, so entities and tags must pass
  // through neither escaped nor unescaped.
  struct Case {
    const char* name;
    std::string typed;
    std::string arrives;
  };
  const std::vector<Case> cases = {
      {"entities and a tag typed as text", "a &amp;lt; b, &lt; 5, a literal <br> and \"quotes\" & more\n",
       "a &amp;lt; b, &lt; 5, a literal <br> and \"quotes\" & more"},
      {"several lines, one of them blank", "first line\nsecond line\n\nfourth <after> a blank\n",
       "first line\nsecond line\n\nfourth <after> a blank"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto sent = vell({"live", "commune", k_self}, cases[i].typed);
    ASSERT_EQ(sent.status.code, k_exit_ok) << sent.err;
    // wait_invocations counts every invocation of the run so far, so the second case waits for
    // two; index i then picks this case's own input.
    ASSERT_TRUE(wait_invocations(i + 1));
    // The first input of a run comes after the baseline blocks.
    std::string input = invocations()[i].input;
    if (i == 0) {
      input = after_baseline(input, fresh_baseline());
    }
    // The timestamp varies, so the input is checked in three parts: head must be a prefix, the
    // stamp up to the next `">` must match k_iso_utc, and everything from that `">` on must equal
    // tail exactly.
    const std::string head = "[MESSAGE from=\"self\"]\n<EVENT type=\"commune\" from=\"self\" timestamp=\"";
    const std::string tail = "\">" + cases[i].arrives + "</EVENT>\n[/MESSAGE]\n";
    ASSERT_TRUE(input.starts_with(head)) << input;
    // The search starts after head, so the `">` found is the one closing the timestamp attribute.
    auto stamp_end = input.find("\">", head.size());
    ASSERT_NE(stamp_end, std::string::npos) << input;
    EXPECT_TRUE(std::regex_match(input.substr(head.size(), stamp_end - head.size()), std::regex(k_iso_utc))) << input;
    EXPECT_EQ(input.substr(stamp_end), tail);
  }
  EXPECT_TRUE(stop(*run, SIGINT));
}

TEST_F(PsycheTest, TheAgentGetsTheContractsEnvironment) {
  // Started from the home with a relative QRD_HOME, the agent named only by
  // VELL_PSYCHE_AGENT, and stale PSYCHE_* values in vell's own environment.
  // The stop asks for a last save, which this agent makes.
  RunSetup how{.extra = {"--period", "600"},
               .env = {{"QRD_HOME", "state"},
                       {"VELL_PSYCHE_AGENT", STANDIN_AGENT},
                       {"PSYCHE_RESUME", "stale"},
                       {"PSYCHE_ID", "someone-else"},
                       {"STANDIN_WHEN_INPUT_HAS", "INIT_SIGNOFF"},
                       {"STANDIN_WHEN_DIRECTIVES", "write agents/self/live_context.md <live-context>x</live-context>"}},
               .agent_option = false,
               .cwd = home()};
  auto run = start_ready_run(k_self, how);
  ASSERT_NE(run, nullptr);
  // The run's pid is kept to check below that no agent sits in vell's process group.
  const int vell_pid = run->pid();
  // Three messages give three invocations, and the stop's last save makes the four checked below.
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_TRUE(send("alice", body));
  }
  ASSERT_TRUE(wait_invocations(3));
  ASSERT_TRUE(stop(*run));

  const fs::path prompt = agent_dir(k_self) / "psyche-prompt.md";
  auto invs = invocations();
  ASSERT_EQ(invs.size(), 4u);
  EXPECT_EQ(invs[3].input, stop_save_input());
  // Invocation i+1 is expected to resume conversation-i, so only the first starts empty, and the
  // stale PSYCHE_RESUME from vell's environment must never reach the agent.
  const std::vector<std::string> resumes = {"", "conversation-1", "conversation-2", "conversation-3"};
  for (std::size_t i = 0; i < invs.size(); ++i) {
    SCOPED_TRACE("invocation " + std::to_string(i + 1));
    const auto& env = invs[i].env;
    EXPECT_EQ(env.at("PSYCHE_RESUME"), resumes[i]);
    EXPECT_EQ(env.at("PSYCHE_PROMPT_FILE"), prompt.string());
    EXPECT_EQ(env.at("PSYCHE_SELF_ID"), k_self);
    // PSYCHE_ID must be k_psyche, not the stale someone-else set in vell's environment.
    EXPECT_EQ(env.at("PSYCHE_ID"), k_psyche);
    // QRD_HOME was given as the relative "state", yet the agent must see root() as a full path and
    // run with root() as its working directory.
    EXPECT_EQ(env.at("QRD_HOME"), root().string());
    auto session = env.at("PSYCHE_SESSION_FILE").value_or("");
    EXPECT_TRUE(session.starts_with(root().string() + "/")) << session;
    EXPECT_EQ(invs[i].cwd, root().string());
    // Together these two checks show that the agent's group is neither the test's nor vell's, so
    // the agent leads a group of its own that can be signalled as a whole.
    EXPECT_NE(invs[i].pgid, ::getpgrp()) << "the agent is not in a process group of its own";
    EXPECT_NE(invs[i].pgid, vell_pid) << "the agent is in vell's process group";
  }

  // The prompt file must carry the mode bits 0600: read and write for its owner, nothing for group
  // or others.
  struct stat st {};
  ASSERT_EQ(::stat(prompt.c_str(), &st), 0) << prompt;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = read_file(prompt).value_or("");
  // The template fields must be filled from this run: the psyche id, the Self, and the --period of
  // 600 given in the setup.
  for (const char* filled : {"Your ID: self-psyche", "Your Self: self", "Pulse period: 600 seconds"}) {
    EXPECT_NE(text.find(filled), std::string::npos) << filled;
  }
  EXPECT_EQ(text.find("{{"), std::string::npos) << "a placeholder left unfilled";

  // A new run starts a new conversation, whatever the last one wrote.
  auto again = start_ready_run(k_self);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(send("alice", "four"));
  ASSERT_TRUE(wait_invocations(5));
  EXPECT_EQ(invocations()[4].env.at("PSYCHE_RESUME"), "");
  EXPECT_TRUE(stop(*again));
}

// ---------------------------------------------------------------------------
// Where the response goes

TEST_F(PsycheTest, RepliesGoToTheSenderAndNotifiesToSelf) {
  // bob gets a perch in the same work dir so replies to him can be delivered; ghost gets none.
  ASSERT_TRUE(setup_in(work_dir(), "bob"));
  // With no grace, a live Self taken for gone would sign off at once and
  // leave the later inputs unhandled.
  auto run = start_ready_run(k_self, {.extra = {"--self-grace", "0"}});
  ASSERT_NE(run, nullptr);
  struct Sent {
    std::string sender;
    std::string body;
    std::string read = {}; // as the agent reads it, when the wrapper quoted marker tokens in it
  };
  const std::vector<Sent> sent = {
      {"alice", "hello\nSTANDIN reply hi alice\n"},
      {"alice", "STANDIN notify alice asked something\n"},
      {"bob", "STANDIN reply one\nSTANDIN notify two\nSTANDIN reply three\n"},
      {k_psyche, "its own input\nSTANDIN reply for self, not for the Psyche\n"},
      {"alice", "STANDIN print [REPLY]two\nSTANDIN print lines[/REPLY]\n",
       "STANDIN print [\\REPLY]two\nSTANDIN print lines[\\/REPLY]\n"},
      // Neither delivered: unclosed, nested, empty, and a commune outside a summary.
      {"bob", "STANDIN print [REPLY]never closed\n", "STANDIN print [\\REPLY]never closed\n"},
      {"bob", "STANDIN print [NOTIFY]outer [REPLY]inner[/REPLY] outer[/NOTIFY]\n",
       "STANDIN print [\\NOTIFY]outer [\\REPLY]inner[\\/REPLY] outer[\\/NOTIFY]\n"},
      {"bob", "STANDIN print [REPLY]  \nSTANDIN print [/REPLY]\n",
       "STANDIN print [\\REPLY]  \nSTANDIN print [\\/REPLY]\n"},
      {"bob", "STANDIN commune a summary\n"},
      // A sender without a perch: the reply is lost, the input still handled.
      {"ghost", "STANDIN reply into the void\n"},
      {"alice", "after the ghost\nSTANDIN reply still delivering\n"},
      {"alice", "STANDIN stderr a line for the log\n"},
  };
  for (const auto& message : sent) {
    ASSERT_TRUE(send(message.sender, message.body));
  }
  // The stop comes only after wait_handled, so its save is the last invocation, as the expected
  // inputs below assume.
  ASSERT_TRUE(wait_handled());
  ASSERT_TRUE(stop(*run));

  std::vector<std::string> expected_inputs;
  for (const auto& message : sent) {
    // The expected input is built from read when it is set, since the wrapper quotes marker
    // tokens; otherwise it is built from the body as sent.
    expected_inputs.push_back(message_input(message.sender, message.read.empty() ? message.body : message.read));
  }
  // Only the run's first input carries the baseline blocks, prepended to it.
  expected_inputs[0] = fresh_baseline() + expected_inputs[0];
  // The stop asks for a last save of what was taken in.
  expected_inputs.push_back(stop_save_input());
  EXPECT_EQ(inputs(invocations()), expected_inputs) << "each input exactly once, in order";
  // alice gets three replies: hi alice, the [REPLY] printed across two lines, and the one after
  // ghost. The unclosed, nested and blank replies to bob yield nothing.
  EXPECT_EQ(
      mail("alice"),
      (std::vector<Mail>{{k_psyche, "hi alice\n"}, {k_psyche, "two\nlines\n"}, {k_psyche, "still delivering\n"}}));
  EXPECT_EQ(mail("bob"), (std::vector<Mail>{{k_psyche, "one\n"}, {k_psyche, "three\n"}}));
  // Self gets every notify, plus the reply to the input sent under k_psyche's own name, which goes
  // to Self instead of back to the Psyche.
  EXPECT_EQ(mail(k_self), (std::vector<Mail>{{k_psyche, "alice asked something\n"},
                                             {k_psyche, "two\n"},
                                             {k_psyche, "for self, not for the Psyche\n"}}));
  // Lines the agent writes to stderr are relayed to the run's error text after the prefix `vell
  // psyche-run: agent: `.
  EXPECT_NE(run->error_text().find("vell psyche-run: agent: a line for the log\n"), std::string::npos)
      << run->error_text();
  // The reply to ghost could not be delivered, so a logged line naming both deliver and ghost must
  // appear.
  EXPECT_TRUE(std::regex_search(run->error_text(), std::regex("deliver[^\n]* ghost")))
      << "the lost reply was not logged: " << run->error_text();
}

// ---------------------------------------------------------------------------
// Pulses

TEST_F(PsycheTest, PulsesComeEveryPeriodAndTicksMissedDuringAnInvocationMakeOne) {
  // A 2 s period; the expected order below depends on the first input sleeping past two ticks.
  auto run = start_ready_run(k_self, {.extra = {"--period", "2"}});
  ASSERT_NE(run, nullptr);
  // Starting at once, the first input outlasts the ticks at 2 s and 4 s.
  const std::string slow = "slow\nSTANDIN sleep 4.2\n";
  ASSERT_TRUE(send("alice", slow));
  ASSERT_TRUE(wait_invocations(1));
  ASSERT_TRUE(send("alice", "waiting behind it"));
  // Four invocations are expected: the slow message, one pulse for both missed ticks, the queued
  // message, and the next regular pulse.
  ASSERT_TRUE(wait_invocations(4));
  ASSERT_TRUE(stop(*run));

  auto invs = invocations();
  EXPECT_EQ(invs[0].input, fresh_baseline() + message_input("alice", slow));
  // The queued message is third: the catch-up pulse went first, and two missed ticks made one
  // pulse, not two.
  EXPECT_EQ(invs[2].input, message_input("alice", "waiting behind it")) << "one pulse for the missed ticks, then this";
  // A pulse input is a MESSAGE from self-psyche holding PULSE_TRIGGER and an ISO UTC stamp in
  // parentheses, matched as a whole.
  const std::regex pulse(R"(\[MESSAGE from="self-psyche"\]\nPULSE_TRIGGER \()" + k_iso_utc + R"(\)\n\[/MESSAGE\]\n)");
  for (std::size_t i : {1u, 3u}) {
    EXPECT_TRUE(std::regex_match(invs[i].input, pulse)) << "invocation " << i + 1 << ":\n" << invs[i].input;
  }
  EXPECT_TRUE(mail(k_self).empty()) << "a pulse the agent left silent reached Self";
}

TEST_F(PsycheTest, AScheduledPulseIsOutstandingUntilItFiresIntoSelf) {
  auto run = start_ready_run(k_self);
  ASSERT_NE(run, nullptr);
  // A day ahead: outstanding for as long as the case looks. The block shows
  // the message as a JSON string.
  const std::string message = "check the \"build\"";
  // The message is piped with a trailing newline; both the request and the block below show it
  // without one.
  auto scheduled = vell({"live", "schedule-pulse", k_self, "--in", "86400"}, message + "\n");
  ASSERT_EQ(scheduled.status.code, k_exit_ok) << scheduled.err;
  ASSERT_TRUE(wait_invocations(1));

  // The request itself already shows the pulse: it was kept before the agent saw it.
  std::smatch request;
  std::string first = invocations()[0].input;
  // The request arrives as a SCHEDULE_PULSE message. Group 1 captures its stamp and group 2 its
  // due epoch in seconds, and both are reused to build the exact expected input.
  ASSERT_TRUE(std::regex_search(first, request, std::regex(R"(SCHEDULE_PULSE \(([^)]*)\): (\d+) -- )" + message)))
      << first;
  const std::string epoch = request[2];
  const fs::path pulses = agent_dir(k_self) / "pulses.json";
  // outstanding builds the OUTSTANDING_PULSES passive-context block: the file path line, one line
  // per pending pulse, and the closing tag.
  auto outstanding = [&](const std::string& lines) {
    return "[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\nfile: " + pulses.string() + "\n" + lines +
           "[/PASSIVE_CONTEXT]\n";
  };
  // Each pending pulse is listed as `epoch N:` followed by its message as a JSON string, so the
  // inner quotes appear as backslash-quote.
  const std::string far_line = "epoch " + epoch + ": \"check the \\\"build\\\"\"\n";
  // The first input stacks three things in order: the baseline blocks, the outstanding block that
  // already lists this pulse, and then the request itself.
  EXPECT_EQ(first,
            fresh_baseline() + outstanding(far_line) +
                message_input(k_self, "SCHEDULE_PULSE (" + request[1].str() + "): " + epoch + " -- " + message + "\n"));
  EXPECT_NE(read_file(pulses).value_or("").find("check the "), std::string::npos);

  ASSERT_TRUE(send("alice", "before it fires"));
  ASSERT_TRUE(wait_invocations(2));
  // Later inputs carry no baseline but still start with the outstanding block while any pulse
  // waits.
  EXPECT_EQ(invocations()[1].input, outstanding(far_line) + message_input("alice", "before it fires"));

  // One due in a second, asked for only now that nothing needs a pulse to
  // wait: the run fires it on its own timer while the first stays.
  auto soon = vell({"live", "schedule-pulse", k_self, "--in", "1"}, "soon\n");
  ASSERT_EQ(soon.status.code, k_exit_ok) << soon.err;
  ASSERT_TRUE(wait_invocations(3));
  std::string third = invocations()[2].input;
  ASSERT_TRUE(std::regex_search(third, request, std::regex(R"(SCHEDULE_PULSE \(([^)]*)\): (\d+) -- soon)"))) << third;
  const std::string soon_epoch = request[2];
  // Both pending pulses are listed, the one asked for first at the top.
  EXPECT_EQ(third,
            outstanding(far_line + "epoch " + soon_epoch + ": \"soon\"\n") +
                message_input(k_self, "SCHEDULE_PULSE (" + request[1].str() + "): " + soon_epoch + " -- soon\n"));

  // Self's inbox, looked at until the pulse is there: never before its epoch.
  std::int64_t seen_at_ms = 0;
  // seen_at_ms is updated on every poll, so after the wait it holds the time of the poll that
  // first found mail. That time must be no earlier than the due epoch, taken in milliseconds.
  ASSERT_TRUE(wait_until(
      [&] {
        bool there = !mail(k_self).empty();
        seen_at_ms = unix_now_ms();
        return there;
      },
      "the pulse reached self"));
  EXPECT_GE(seen_at_ms, std::stoll(soon_epoch) * 1000) << "fired before its epoch";
  auto fired = mail(k_self);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].sender, k_psyche);
  // A fired pulse reaches Self from the Psyche as `PULSE (stamp): message`.
  EXPECT_TRUE(std::regex_match(fired[0].body, std::regex(R"(PULSE \()" + k_iso_utc + R"(\): soon\n)")))
      << fired[0].body;
  // Its label never reads earlier than the time it was asked for.
  std::tm label{};
  // substr(7, 20) skips the seven characters of `PULSE (` and takes the twenty characters of a
  // YYYY-MM-DDTHH:MM:SSZ stamp; timegm reads it as UTC seconds to compare with the epoch.
  std::istringstream(fired[0].body.substr(7, 20)) >> std::get_time(&label, "%Y-%m-%dT%H:%M:%SZ");
  EXPECT_GE(static_cast<long long>(timegm(&label)), std::stoll(soon_epoch)) << fired[0].body;

  // Once fired, the pulse must be removed from pulses.json, while the one a day ahead must stay.
  ASSERT_TRUE(wait_until([&] { return read_file(pulses).value_or("").find("soon") == std::string::npos; },
                         "the fired pulse left " + pulses.string()));
  EXPECT_NE(read_file(pulses).value_or("").find("check the "), std::string::npos) << "the one not due went too";
  ASSERT_TRUE(send("alice", "after it fired"));
  ASSERT_TRUE(wait_invocations(4));
  // The fired pulse went to Self, not to the agent, so the next invocation is alice's message with
  // only the far pulse still listed.
  EXPECT_EQ(invocations()[3].input, outstanding(far_line) + message_input("alice", "after it fired"));
  EXPECT_TRUE(stop(*run));
  // The stop's last save aside, the agent had the requests and the two
  // messages only: the pulse went to Self alone. The one a day ahead is
  // still outstanding at the stop.
  ASSERT_EQ(invocations().size(), 5u);
  EXPECT_EQ(invocations()[4].input, outstanding(far_line) + stop_save_input());
}

TEST_F(PsycheTest, ARestartedRunFiresThePulseItsFileHolds) {
  const fs::path pulses = agent_dir(k_self) / "pulses.json";
  {
    auto first = start_ready_run(k_self);
    ASSERT_NE(first, nullptr);
    // --at takes absolute epoch seconds; now plus 86400 keeps the pulse from coming due during the
    // first run.
    std::string at = std::to_string(unix_now_ms() / 1000 + 86400);
    auto scheduled = vell({"live", "schedule-pulse", k_self, "--at", at}, "kept across runs\n");
    ASSERT_EQ(scheduled.status.code, k_exit_ok) << scheduled.err;
    ASSERT_TRUE(wait_handled());
    ASSERT_TRUE(stop(*first));
  }
  ASSERT_NE(read_file(pulses).value_or("").find("kept across runs"), std::string::npos);
  ASSERT_TRUE(mail(k_self).empty()) << "fired before the restart; the case shows nothing";
  // Due now: what the file says is what the next run goes by.
  auto book = nlohmann::json::parse(read_file(pulses).value_or(""), nullptr, false);
  ASSERT_TRUE(book.is_object() && book["pulses"].size() == 1u) << book.dump();
  // Rewriting the stored epoch to now makes the pulse due as soon as the next run reads the file.
  book["pulses"][0]["epoch"] = unix_now_ms() / 1000;
  ASSERT_TRUE(write_file(pulses, book.dump() + "\n"));

  auto second = start_ready_run(k_self);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wait_mail(k_self, 1));
  auto fired = mail(k_self);
  EXPECT_EQ(fired[0].sender, k_psyche);
  EXPECT_TRUE(fired[0].body.ends_with("): kept across runs\n")) << fired[0].body;
  EXPECT_TRUE(wait_until([&] { return read_file(pulses).value_or("").find("kept across runs") == std::string::npos; },
                         "the fired pulse left " + pulses.string()));
  EXPECT_TRUE(stop(*second));
  EXPECT_EQ(mail(k_self).size(), 1u);
  // One invocation in all: the second run fired the pulse from the file without giving the agent
  // any input.
  EXPECT_EQ(invocations().size(), 1u) << "the request was handed again";
}

// ---------------------------------------------------------------------------
// The end of a run

TEST_F(PsycheTest, SignoffIsTheLastInputAndItsMarkersAreNotDelivered) {
  // Each case has a Self of its own, so the runs share no perch; ends tells whether the body must
  // end the run.
  struct Case {
    std::string self;
    std::string sender; // who files the signoff; empty: `vell live signoff SELF`
    std::string body;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"s1", "", "INIT_SIGNOFF\n", true},
      {"s2", "s2-psyche", "  INIT_SIGNOFF \n", true},
      {"s3", "alice", "INIT_SIGNOFF\n", false}, // anyone else's is a message like any other
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.self);
    ASSERT_TRUE(setup_in(work_dir(), c.self));
    const std::string psyche = c.self + "-psyche";
    // alice's mail piles up across cases, so the count taken before is used to judge only this
    // case's replies.
    std::size_t alice_before = mail("alice").size();
    // Every response asks for a reply and a notify.
    auto run = start_ready_run(c.self, {.env = {{"STANDIN_DIRECTIVES", "reply answered\nnotify noted"}}});
    ASSERT_NE(run, nullptr);
    // The third argument sends the message to this case's Psyche instead of the default k_psyche.
    ASSERT_TRUE(send("alice", "before", psyche));
    if (c.sender.empty()) {
      auto signoff = vell({"live", "signoff", c.self});
      ASSERT_EQ(signoff.status.code, k_exit_ok) << signoff.err;
    } else {
      ASSERT_TRUE(send(c.sender, c.body, psyche));
    }
    ASSERT_TRUE(send("alice", "after", psyche));
    // With `vell live signoff` the signoff is filed under the Self's own name.
    const std::string signoff_sender = c.sender.empty() ? c.self : c.sender;
    if (c.ends) {
      ASSERT_TRUE(ended_cleanly(*run));
      EXPECT_EQ(inputs(invocations_of(c.self)),
                (std::vector<std::string>{fresh_baseline() + message_input("alice", "before"),
                                          message_input(signoff_sender, c.body)}));
      // The message sent after the signoff stays in the Psyche's inbox for a later run.
      EXPECT_EQ(mail(psyche), (std::vector<Mail>{{"alice", "after"}})) << "a later message was not kept";
      EXPECT_EQ(mail(c.self), (std::vector<Mail>{{psyche, "noted\n"}})) << "only the first input's notify";
      EXPECT_EQ(mail("alice").size(), alice_before + 1) << "only the first input's reply";
      EXPECT_FALSE(fs::exists(perch_dir(psyche) / "ready")) << "the ready marker outlived the run";
    } else {
      ASSERT_TRUE(wait_handled(c.self));
      // No exit status from try_exit means the run is still going after alice's INIT_SIGNOFF.
      EXPECT_FALSE(run->try_exit().has_value()) << "the run ended";
      EXPECT_EQ(inputs(invocations_of(c.self)),
                (std::vector<std::string>{fresh_baseline() + message_input("alice", "before"),
                                          message_input("alice", c.body), message_input("alice", "after")}));
      EXPECT_TRUE(stop(*run));
    }
  }
}

TEST_F(PsycheTest, ASelfGoneForItsGraceBringsASignoffFromThePsyche) {
  struct Case {
    std::string self;
    std::function<bool(const std::string&)> make_gone;
    std::string baseline; // the signoff is the run's first input
  };
  const std::vector<Case> cases = {
      {"d1",
       [this](const std::string& self) {
         // 4294967295 is -1 as a 32-bit pid: it must never count as alive.
         return write_file(perch_dir(self) / "info.json",
                           R"({"vell_id":")" + self +
                               R"(","pid":4294967295,"mode":"listen","started":"2024-01-01T00:00:00Z",)"
                               R"("session_id":"","state":"listener","cwd":")" +
                               work_dir().string() + R"("})");
       },
       fresh_baseline()},
      // With its perch gone, Self works in no project.
      {"d2",
       [this](const std::string& self) {
         std::error_code ec;
         return fs::remove_all(perch_dir(self), ec) > 0 && !ec;
       },
       live_block()},
  };
  // Side by side: each waits for the Psyche's check of Self, every 2 s.
  std::vector<std::unique_ptr<Listener>> runs;
  for (const auto& c : cases) {
    ASSERT_TRUE(setup_in(work_dir(), c.self));
    runs.push_back(
        start_ready_run(c.self, {.extra = {"--self-grace", "1"}, .env = {{"STANDIN_DIRECTIVES", "notify bye"}}}));
    ASSERT_NE(runs.back(), nullptr);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(cases[i].make_gone(cases[i].self)) << cases[i].self;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& self = cases[i].self;
    SCOPED_TRACE(self);
    ASSERT_TRUE(ended_cleanly(*runs[i]));
    EXPECT_EQ(inputs(invocations_of(self)),
              (std::vector<std::string>{cases[i].baseline + message_input(self + "-psyche", "INIT_SIGNOFF\n")}));
    EXPECT_FALSE(fs::exists(perch_dir(self + "-psyche") / "ready"));
    EXPECT_TRUE(mail(self).empty()) << "the signoff's notify was delivered";
  }
}

// ---------------------------------------------------------------------------
// Failures: nothing is lost

TEST_F(PsycheTest, AFailedInputIsRetriedBeforeAnyLaterOne) {
  // The first two attempts fail, so the first message is expected three times before it is
  // handled.
  auto run = start_ready_run(k_self, {.env = {{"STANDIN_FAIL_FIRST", "2"}}});
  ASSERT_NE(run, nullptr);
  const std::string first = "first\nSTANDIN reply done first\n";
  const std::string second = "second\nSTANDIN reply done second\n";
  ASSERT_TRUE(send("alice", first));
  ASSERT_TRUE(send("alice", second));
  ASSERT_TRUE(wait_handled());
  ASSERT_TRUE(stop(*run));
  // The baseline blocks come again with each attempt until one is handled.
  const std::string first_input = fresh_baseline() + message_input("alice", first);
  // The second message waits behind all three attempts, and the stop's save comes last.
  EXPECT_EQ(inputs(invocations()), (std::vector<std::string>{first_input, first_input, first_input,
                                                             message_input("alice", second), stop_save_input()}));
  // Failed attempts deliver nothing, so alice gets exactly one reply per message.
  EXPECT_EQ(mail("alice"), (std::vector<Mail>{{k_psyche, "done first\n"}, {k_psyche, "done second\n"}}));
}

// The long case: five attempts wait 1 + 2 + 4 + 8 s between them.
TEST_F(PsycheTest, AnInputThatFailsFiveTimesIsKeptAsADeadLetterAndSelfIsTold) {
  // A 1 s period keeps pulses due the whole time. They are held back during the retries and must
  // come again afterwards.
  auto run = start_ready_run(k_self, {.extra = {"--period", "1"}});
  ASSERT_NE(run, nullptr);
  // Each attempt answers and fails: nothing of a failed attempt is delivered.
  const std::string body = "keep me whole\n  with my spacing\nSTANDIN reply half done\nSTANDIN exit 1\n";
  ASSERT_TRUE(send("alice", body));
  // The inbox file name is read straight after sending; the dead letter must land under the same
  // name.
  auto names = names_in(inbox(k_psyche));
  ASSERT_EQ(names.size(), 1u);
  const fs::path kept = agent_dir(k_self) / "dead-letter" / names[0];

  // Four waits of 1 + 2 + 4 + 8 = 15 s pass before the fifth attempt fails, so the wait allows 15
  // s plus the liveness margin.
  ASSERT_TRUE(wait_mail(k_self, 1, std::chrono::seconds(15) + k_liveness));
  auto notice = mail(k_self);
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0].sender, k_psyche);
  EXPECT_TRUE(notice[0].body.starts_with("DEAD_LETTER:")) << notice[0].body;
  EXPECT_NE(notice[0].body.find(kept.string()), std::string::npos) << notice[0].body;
  // The dead letter holds the body byte for byte, leading spaces included.
  EXPECT_EQ(read_file(kept), body);
  EXPECT_TRUE(names_in(inbox(k_psyche)).empty());

  // Pulses, held back while the input waited for its retries, come again.
  auto is_pulse = [](const Invocation& inv) { return inv.input.find("PULSE_TRIGGER (") != std::string::npos; };
  ASSERT_TRUE(wait_until([&] { return is_pulse(invocations().back()); }, "a pulse after the dead letter"));
  ASSERT_TRUE(stop(*run));
  auto invs = invocations();
  // Pulses may come before the message is taken in, so the attempts are counted from the first
  // invocation that is not a pulse.
  auto first = std::find_if_not(invs.begin(), invs.end(), is_pulse);
  ASSERT_GE(invs.end() - first, 5);
  // No attempt is handled, so each carries the baseline blocks, unless a
  // pulse was handled before the message came.
  const std::string baseline = first == invs.begin() ? fresh_baseline() : "";
  // The five invocations from there must each be the same attempt, and only pulses may follow
  // them.
  for (auto it = first; it != first + 5; ++it) {
    EXPECT_EQ(it->input, baseline + message_input("alice", body)) << "attempt " << it - first + 1;
  }
  EXPECT_TRUE(std::all_of(first + 5, invs.end(), is_pulse)) << "a sixth attempt";
  EXPECT_TRUE(mail("alice").empty()) << "a failed attempt's reply was delivered";
}

TEST_F(PsycheTest, AHangingAgentIsKilledAtItsTimeoutAndTheInputRetried) {
  // With a 1 s timeout the first, hanging invocation is killed, and the retry answers.
  auto run = start_ready_run(k_self, {.extra = {"--agent-timeout", "1"}, .env = {{"STANDIN_HANG_FIRST", "1"}}});
  ASSERT_NE(run, nullptr);
  const std::string body = "STANDIN reply handled at last\n";
  ASSERT_TRUE(send("alice", body));
  ASSERT_TRUE(wait_mail("alice", 1));
  ASSERT_TRUE(stop(*run));
  auto invs = invocations();
  const std::string input = fresh_baseline() + message_input("alice", body);
  // Two tries and then the stop's save: the killed attempt counts as a failure, not as handled.
  EXPECT_EQ(inputs(invs), (std::vector<std::string>{input, input, stop_save_input()}));
  // The whole process group of the hung agent must be gone, not only its leader.
  EXPECT_TRUE(running_in_group(invs[0].pgid).empty()) << "the hung agent's group still runs";
  EXPECT_EQ(mail("alice"), (std::vector<Mail>{{k_psyche, "handled at last\n"}}));
  EXPECT_TRUE(names_in(inbox(k_psyche)).empty());
}

TEST_F(PsycheTest, AKilledRunsInputIsHandedAgainAndItsAgentEnded) {
  const std::string body = "STANDIN reply after the crash\n";
  const Env env = {{"STANDIN_HANG_FIRST", "1"}};
  auto first = start_ready_run(k_self, {.env = env});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(send("alice", body));
  // The agent's pgid is kept so the agent can still be watched after vell is killed.
  ASSERT_TRUE(wait_invocations(1));
  const int group = invocations()[0].pgid;
  // SIGKILL gives vell no chance to end its agent, so the agent's group is expected to outlive it,
  // as the next assert checks.
  first->send_signal(SIGKILL);
  auto status = first->wait_exit();
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->signal, SIGKILL);
  ASSERT_FALSE(running_in_group(group).empty()) << "the agent died with the run; the case shows nothing";

  auto second = start_ready_run(k_self, {.env = env});
  ASSERT_NE(second, nullptr);
  // The next run for the same Self must end the left-over group on its own while it hands the
  // input again.
  EXPECT_TRUE(wait_until([&] { return running_in_group(group).empty(); }, "the left-over agent ended"));
  ASSERT_TRUE(wait_mail("alice", 1));
  ASSERT_TRUE(stop(*second));
  auto invs = invocations();
  const std::string input = fresh_baseline() + message_input("alice", body);
  EXPECT_EQ(inputs(invs), (std::vector<std::string>{input, input, stop_save_input()}));
  // invs[1] is the second run's first invocation; an empty PSYCHE_RESUME shows it began a new
  // conversation.
  EXPECT_EQ(invs[1].env.at("PSYCHE_RESUME"), "") << "the new run resumed the killed run's conversation";
  EXPECT_EQ(mail("alice"), (std::vector<Mail>{{k_psyche, "after the crash\n"}}));
}

// SIGTERM mid-invocation: the agent gets the stop grace (5 s here), then its
// group is killed; either way the run ends with 0, and an unfinished input
// stays. One that finished in time is kept until a save covers it, and the
// rest of the grace goes to the last save.
TEST_F(PsycheTest, AStopSignalMidInvocationEndsTheRunAndOnlyAFinishedInputLeaves) {
  struct Case {
    std::string self;
    std::string body;
    bool handled;
  };
  const std::vector<Case> cases = {
      {"t1", "STANDIN sleep 1\nSTANDIN reply finished within its grace\n", true},
      {"t2", "STANDIN sleep 60\nSTANDIN reply never sent\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.self);
    ASSERT_TRUE(setup_in(work_dir(), c.self));
    const std::string psyche = c.self + "-psyche";
    const std::size_t replies_before = mail("alice").size();
    auto run = start_ready_run(c.self, {.extra = {"--stop-grace", "5"}});
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(send("alice", c.body, psyche));
    // The stop is sent only once the agent has started, so it falls mid-invocation.
    ASSERT_TRUE(wait_until([&] { return !invocations_of(c.self).empty(); }, "the agent of " + c.self + " started"));
    ASSERT_TRUE(stop(*run));
    auto invs = invocations_of(c.self);
    std::vector<std::string> expected = {fresh_baseline() + message_input("alice", c.body)};
    if (c.handled) {
      // A finished input leaves grace time over for the last save, which runs as a second
      // invocation.
      expected.push_back(stop_save_input(c.self));
    }
    EXPECT_EQ(inputs(invs), expected);
    // An unfinished input stays in the Psyche's inbox; a finished one leaves it.
    const std::vector<Mail> stays = c.handled ? std::vector<Mail>() : std::vector<Mail>({{"alice", c.body}});
    EXPECT_EQ(mail(psyche), stays);
    EXPECT_EQ(names_in(perch_dir(psyche) / "unsaved").size(), c.handled ? 1u : 0u)
        << "taken in, never saved: kept for the next run";
    EXPECT_EQ(mail("alice").size(), replies_before + (c.handled ? 1 : 0));
    EXPECT_TRUE(running_in_group(invs[0].pgid).empty()) << "the agent outlived the run";
    EXPECT_FALSE(fs::exists(perch_dir(psyche) / "ready"));
  }
}

// ---------------------------------------------------------------------------
// History

TEST_F(PsycheTest, HistoryGetsACommitForEachInputThatChangedTheContext) {
  auto run = start_ready_run(k_self);
  ASSERT_NE(run, nullptr);
  // save is a prefix: appending vN makes the input write vN into the live context file.
  const std::string save = "STANDIN write agents/self/live_context.md ";
  struct Step {
    const char* name;
    std::function<testing::AssertionResult()> send_it;
  };
  // command turns a vell call into a step. It captures args and input by value, because the
  // returned lambda is called after this lambda's parameters are gone.
  auto command = [this](std::vector<std::string> args, std::string input) {
    return [this, args, input] {
      auto result = vell(args, input);
      return result.status.success() ? testing::AssertionSuccess() : testing::AssertionFailure() << result.err;
    };
  };
  // Seven steps, of which four should commit: the first v1, the v2 commune, the v3 directive, and
  // the schedule request. Rewriting v1 unchanged, chatting, and writing outside agents/self add no
  // commit.
  const std::vector<Step> steps = {
      {"saves v1", [&] { return send("alice", "note this\n" + save + "v1\n"); }},
      {"saves nothing", [&] { return send("alice", "just chatting\n"); }},
      {"saves v1 again", [&] { return send("alice", "again\n" + save + "v1\n"); }},
      {"writes outside agents/self", [&] { return send("alice", "STANDIN write elsewhere.txt x\n"); }},
      {"a commune saves v2", command({"live", "commune", k_self}, "working\n" + save + "v2\n")},
      {"a directive saves v3", [&] { return send("alice", "[USER-DIRECTIVE] remember\n" + save + "v3\n"); }},
      {"a schedule request", command({"live", "schedule-pulse", k_self, "--in", "1h"}, "much later\n")},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    ASSERT_TRUE(steps[i].send_it());
    // Each step waits for its own invocation, so the commits follow the order of the steps.
    ASSERT_TRUE(wait_invocations(i + 1));
  }
  ASSERT_TRUE(wait_handled());
  ASSERT_TRUE(stop(*run));

  // History is kept in a git directory at history/self.git under the root.
  const std::string git_dir = "--git-dir=" + (root() / "history" / "self.git").string();
  auto git = [&](std::vector<std::string> args) {
    // git runs through `/bin/sh -c 'exec git "$@"'` with git as $0, so PATH finds git and the
    // arguments pass through unchanged.
    args.insert(args.begin(), {"-c", "exec git \"$@\"", "git", git_dir});
    std::string error;
    auto result = vell_test::run_to_completion(options("/bin/sh", args), std::nullopt, error, k_liveness);
    EXPECT_TRUE(result && result->status.success()) << error << (result ? result->err : "");
    return result ? result->out : "";
  };
  // Newest first: four commits, each authored by vell psyche-run, each with a subject that names
  // the kind of input and its sender.
  EXPECT_EQ(git({"log", "--format=%s|%an"}), "schedule request from self|vell psyche-run\n"
                                             "user directive from alice|vell psyche-run\n"
                                             "commune from self|vell psyche-run\n"
                                             "message from alice|vell psyche-run\n");
  // HEAD~3 is the oldest of the four commits, the first v1 save.
  EXPECT_EQ(git({"show", "HEAD~3:agents/self/live_context.md"}), "v1\n");
  EXPECT_EQ(git({"show", "HEAD:agents/self/live_context.md"}), "v3\n");
  // The pulses.json change made by the schedule request is committed too.
  EXPECT_NE(git({"show", "HEAD:agents/self/pulses.json"}).find("much later"), std::string::npos);
}

TEST_F(PsycheTest, WithoutGitThePsycheGetsOneWarningFromItself) {
  const fs::path bin = home() / "bin-without-git";
  ASSERT_TRUE(fs::create_directory(bin));
  // PATH holds only this directory with sh in it, so vell finds no git.
  fs::create_symlink("/bin/sh", bin / "sh");
  auto run = start_ready_run(k_self, {.env = {{"PATH", bin.string()}}});
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(send("alice", "one"));
  ASSERT_TRUE(send("alice", "two"));
  ASSERT_TRUE(wait_handled());
  ASSERT_TRUE(stop(*run));
  // The warning becomes the run's first input, sent from the Psyche itself with the baseline
  // blocks, and comes before alice's messages.
  EXPECT_EQ(
      inputs(invocations()),
      (std::vector<std::string>{fresh_baseline() + message_input(k_psyche, "WARNING: git is not installed\n"),
                                message_input("alice", "one"), message_input("alice", "two"), stop_save_input()}));
  EXPECT_FALSE(fs::exists(root() / "history" / "self.git"));
}

// ---------------------------------------------------------------------------
// Starts that are refused

TEST_F(PsycheTest, ASecondRunForTheSameSelfIsRefusedAndChangesNothing) {
  auto run = start_ready_run(k_self);
  ASSERT_NE(run, nullptr);
  // vell list reports the running Psyche as active on stderr.
  auto listed = vell({"list"});
  EXPECT_NE(listed.err.find("ACTIVE:self-psyche"), std::string::npos) << listed.err;
  // A snapshot of the whole state tree before the second start must equal the one taken after it.
  auto before = tree_snapshot(root());
  auto second = run_to_end({k_self, "--agent", STANDIN_AGENT}, {{"STANDIN_LOG", log_dir().string()}});
  EXPECT_EQ(second.status.code, k_exit_busy) << second.err;
  EXPECT_EQ(tree_snapshot(root()), before);
  EXPECT_FALSE(run->try_exit().has_value()) << "the second run ended the first";
  // The first run must still serve messages after the refused start.
  ASSERT_TRUE(send("alice", "still served"));
  ASSERT_TRUE(wait_invocations(1));
  EXPECT_TRUE(stop(*run));
}

TEST_F(PsycheTest, AStartWithoutAnAgentOrASelfIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Case> cases = {
      {"no --agent and no VELL_PSYCHE_AGENT", {k_self}, k_exit_usage},
      {"a Self without a perch", {"nobody", "--agent", STANDIN_AGENT}, k_exit_not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = tree_snapshot(root());
    // Only the arguments are passed, with no agent in the environment, so the first case names no
    // agent at all.
    auto result = run_to_end(c.args);
    EXPECT_EQ(result.status.code, c.code) << result.err;
    EXPECT_EQ(tree_snapshot(root()), before);
  }
  // Neither refused start may invoke the agent even once.
  EXPECT_TRUE(invocations().empty());
}

} // namespace
} // namespace vell_behaviour
