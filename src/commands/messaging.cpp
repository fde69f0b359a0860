// deliver, send, poll, reply: filing messages and handing them out.
#include "commands/common.hpp"
#include "commands/documents.hpp"
#include "core/archive.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/ids.hpp"
#include "core/inbox.hpp"
#include "core/journal.hpp"
#include "core/lifecycle.hpp"
#include "core/remote.hpp"
#include "os/clock.hpp"
#include "os/io.hpp"
#include "os/lock.hpp"
#include "os/process.hpp"
#include "os/wake.hpp"

#include <algorithm>

namespace vell {

namespace {

struct SendArgs {
  std::string target;
  std::optional<std::string> sender;
  bool deferred = false;
};

struct PollArgs {
  std::string id;
  bool setup = false;
  bool once = false;
};

struct ReplyArgs {
  std::string target;
  std::optional<std::string> own_id;
};

Perch require_perch(Store& store, const std::string& id) {
  if (!store.exists()) {
    return store.require(id); // throws NO_PERCH without creating anything
  }
  store.check_root();
  return store.require(id);
}

// Prints one message as the listener's reader expects it: the body, a final
// newline if it has none, then the line "__REPLY_TO__:SENDER". The body is
// streamed from its file, so a large one never sits in memory. False when
// the message has gone meanwhile (moved by doctor --fix); Error(system) when
// it cannot be read or printed, with whatever was printed of it staying
// printed and the message staying in the inbox.
std::optional<std::uint64_t> print_message(const Perch& perch, const Message& message, std::size_t staying) {
  std::string path = perch.inbox() + "/" + message.file;
  auto streamed = os::stream_file_to_stdout(path);
  if (streamed.read_error == std::errc::no_such_file_or_directory && streamed.bytes == 0) {
    return std::nullopt;
  }
  std::error_code write_error = streamed.write_error;
  if (streamed.read_error) {
    throw_system("read", path, streamed.read_error);
  }
  if (!write_error) {
    std::string tail = streamed.bytes == 0 || streamed.last != '\n' ? "\n" : "";
    write_error = os::write_stdout(tail + "__REPLY_TO__:" + message.sender + "\n");
  }
  if (write_error) {
    throw Error(k_exit_system, "cannot write to standard output: " + write_error.message() + "; " +
                                   std::to_string(staying) + " message(s) stay in the inbox of '" + perch.id + "'");
  }
  return streamed.bytes;
}

// The senders of a batch for the note of recent senders: only the newest
// distinct ones are kept there, so only those are collected, oldest first.
std::vector<std::string> newest_senders(const std::vector<Message>& messages) {
  std::vector<std::string> newest;
  for (auto it = messages.rbegin(); it != messages.rend() && newest.size() < k_recent_senders; ++it) {
    if (std::find(newest.begin(), newest.end(), it->sender) == newest.end()) {
      newest.push_back(it->sender);
    }
  }
  std::reverse(newest.begin(), newest.end());
  return newest;
}

// Hands out `messages` in order. The senders are noted first, for the whole
// batch, so that a failure there hands out nothing; then each message is
// printed and removed right away. A failure at any point stops the batch
// with the rest in the inbox: at worst the one message that was printed but
// could not be removed is handed out again.
void hand_out(Store& store, const Perch& perch, const std::vector<Message>& messages, Archive& archive) {
  remember_senders(store, perch, newest_senders(messages));
  std::size_t handed = 0;
  for (const auto& message : messages) {
    auto bytes = print_message(perch, message, messages.size() - handed);
    if (!bytes) {
      ++handed;
      continue; // gone meanwhile (moved by doctor --fix)
    }
    // Kept before it leaves the inbox: a second name of the same file.
    archive.keep(perch, message);
    try {
      remove_message(perch, message);
    } catch (const Error& e) {
      throw Error(k_exit_system, std::string(e.what()) + "; it was printed and will be handed out again, with " +
                                     std::to_string(messages.size() - handed - 1) + " more message(s) after it");
    }
    ++handed;
    auto fields = message_fields(message.id, message.sender, perch.id,
                                 message.deferred == Deferred::yes ? "deferred" : "normal", *bytes);
    fields["seq"] = message.seq;
    fields["listener"] = os::self_pid();
    journal(store).record("handed_out", perch.id, fields);
  }
  for (auto warning : {archive.take_warning(), journal(store).take_warning()}) {
    if (warning) {
      say(*warning);
    }
  }
}

// The pending messages. A scan that fails is made again after a short,
// growing pause, and only then given up: waiting for a wake-up after a
// scan that could not be made would leave pending messages lying until the
// next one arrives.
std::vector<Message> scan_inbox(const Perch& perch) {
  constexpr int k_attempts = 5;
  int pause_ms = 20;
  for (int attempt = 1;; ++attempt) {
    try {
      return pending_messages(perch);
    } catch (const Error&) {
      if (attempt == k_attempts) {
        throw;
      }
    }
    os::sleep_ms(pause_ms);
    pause_ms *= 2;
  }
}

// Removes the ready marker on the way out of a failed poll; the failure that
// ended the poll is what is reported, so a failure here is only mentioned.
void clear_ready_after_failure(const Perch& perch) {
  try {
    clear_ready(perch);
  } catch (const Error& e) {
    say("vell: " + std::string(e.what()));
  }
}

// The perch a qualified address names on another node, when that node
// reported it and did not report it removed; Error(not found) NO_PERCH:ID@NODE
// otherwise. A node that has gone quiet keeps its perches: the message waits
// for it, as a local one waits for a perch with no listener.
bool require_remote_perch(const Store& store, const Address& to) {
  auto view = read_remote_view(store);
  const RemoteNode* node = view.find(to.node);
  const RemotePerch* perch = node != nullptr ? node->find(to.id) : nullptr;
  if (perch == nullptr || perch->removed) {
    std::string why = node == nullptr    ? "node '" + to.node + "' has never reported its perches here"
                      : perch == nullptr ? "node '" + to.node + "' never reported such a perch"
                                         : "node '" + to.node + "' reported it removed";
    throw Error::marker(k_exit_not_found, "NO_PERCH", to.text() + " (" + why + "; nothing was sent)",
                        {"the perches of other nodes come from vell-bridge: is it running here and on " + to.node + "?",
                         "'vell list --all' shows the perches other nodes reported"});
  }
  return node->offline(os::unix_now(), view.quiet_after);
}

// Files a message for a perch of another node in the outbox, for vell-bridge
// to carry, and says `marker` with what happened.
void send_remote(Context& ctx, const Address& to, const std::string& sender, Deferred deferred, std::string_view marker,
                 const std::string& kind) {
  Store& store = ctx.store();
  bool offline = require_remote_perch(store, to);
  std::string body = read_body();
  auto filed = file_outgoing(store, to, sender, body, deferred);
  ctx.filed = true;
  auto fields = message_fields(filed.id, sender, to.text(),
                               !kind.empty() && kind != "message" ? kind
                               : deferred == Deferred::yes        ? "deferred"
                                                                  : "normal",
                               body.size());
  fields["node"] = to.node;
  fields["seq"] = filed.seq;
  journal(store).record("queued_remote", to.text(), fields);
  std::vector<std::string> warnings;
  if (auto warning = journal(store).take_warning()) {
    warnings.push_back(*warning);
  }
  if (filed.unsynced) {
    warnings.push_back("vell: warning: the message is filed, but syncing '" + outbox_dir(store) + "' failed (" +
                       filed.unsynced.message() +
                       "), so it may not survive a machine crash; do not send it again: it would arrive twice");
  }
  std::string note = "queued for " + to.node;
  if (deferred == Deferred::yes) {
    note += "; deferred: waits there for the next normal message";
  }
  if (offline) {
    note += "; " + to.node + " is offline: it waits until its bridge is back";
  }
  say(std::string(marker) + to.text() + " (" + note + ")");
  for (const auto& warning : warnings) {
    say(warning);
  }
  if (!ctx.json) {
    return;
  }
  SendFacts facts;
  facts.kind = kind;
  facts.target = to.text();
  facts.sender = sender;
  facts.filed = filed.seq;
  facts.message_id = filed.id;
  facts.deferred = deferred == Deferred::yes;
  facts.durable_unconfirmed = static_cast<bool>(filed.unsynced);
  facts.warnings = warnings;
  facts.queued = SendFacts::Queued{to.node, offline};
  ctx.document = send_document(facts);
}

// Whether `to` names a perch of another node; a plain id, or ID@NODE with
// NODE this node's own name, is local.
bool is_remote(const Store& store, const Address& to) {
  return to.qualified() && to.node != node_name(store, store.exists());
}

int run_send(Context& ctx, const SendArgs& args) {
  Address to = parse_address("target address", args.target);
  if (args.sender) {
    require_valid_id("sender id", *args.sender);
  }
  Store& store = ctx.store();
  std::string sender = resolve_own_id(store, args.sender,
                                      "name the sender: vell send " + args.target +
                                          " YOUR_PERCH_ID < message (or run inside a session whose "
                                          "VELL_SESSION_ID has a perch)");
  Deferred deferred = args.deferred ? Deferred::yes : Deferred::no;
  if (is_remote(store, to)) {
    if (store.exists()) {
      store.check_root();
    }
    send_remote(ctx, to, sender, deferred, "SENT:", "message");
    return k_exit_ok;
  }
  Perch perch = require_perch(store, to.id);
  std::string body = read_body();
  auto delivery = deliver_message(ctx, perch, sender, body, deferred);
  report_delivery(ctx, "SENT:", "message", "", delivery);
  return k_exit_ok;
}

int run_poll(Context& ctx, const PollArgs& args) {
  require_valid_id("perch id", args.id);
  // Stop signals are taken over before anything is claimed, so that SIGTERM
  // can never land between printing a message and removing it.
  os::Wakeup wakeup;
  Store& store = ctx.store();
  Perch perch = args.setup ? ensure_perch(store, args.id) : require_perch(store, args.id);
  if (args.setup) {
    journal(store).record("perch_setup", perch.id);
  }

  os::FileLock lock(perch.listener_lock());
  if (!claim_listener_lock(lock)) {
    std::string holder;
    auto record = read_record(perch);
    if (const auto* rec = record.get()) {
      holder = " (pid " + std::to_string(rec->pid) + ")";
    }
    throw Error(k_exit_busy, "perch '" + args.id + "' already has a listener" + holder + "; not starting another",
                {"end it first with 'vell stop " + args.id + "' or 'vell reboot " + args.id + "'"});
  }
  announce_perch(store, perch, os::self_pid());
  if (auto werr = wakeup.watch(perch.inbox(), perch.wake())) {
    clear_ready_after_failure(perch);
    throw_system("watch", perch.inbox(), werr);
  }
  nlohmann::ordered_json started;
  started["listener"] = os::self_pid();
  started["wake"] = wakeup.on_fifo() ? "fifo" : "inotify";
  started["once"] = args.once;
  journal(store).record("listener_started", perch.id, started);
  say("READY:" + args.id);
  Archive archive(store, archive_days(store));
  auto ended = [&](const std::string& why) {
    nlohmann::ordered_json fields;
    fields["listener"] = os::self_pid();
    fields["why"] = why;
    journal(store).record("listener_ended", perch.id, fields);
  };

  // Watch first, scan second: a message filed in between is seen by the scan
  // or wakes the wait.
  std::string why = "stop signal";
  try {
    for (;;) {
      auto messages = scan_inbox(perch);
      if (has_normal(messages)) {
        hand_out(store, perch, messages, archive);
        if (args.once) {
          why = "once: handed out";
          break;
        }
        continue; // more may have come while handing out
      }
      if (wakeup.wait() == os::Wakeup::Reason::stop) {
        break;
      }
    }
  } catch (const std::exception& e) {
    ended(std::string("failed: ") + e.what());
    clear_ready_after_failure(perch);
    throw;
  }
  ended(why);
  // Everything was handed out: a marker left behind is a warning, not a
  // failure of what was done (doctor finds it stale once we are gone).
  try {
    clear_ready(perch);
  } catch (const Error& e) {
    say("vell: warning: " + std::string(e.what()));
  }
  return k_exit_ok;
}

int run_reply(Context& ctx, const ReplyArgs& args) {
  Address to = parse_address("target address", args.target);
  Store& store = ctx.store();
  std::string own =
      resolve_own_id(store, args.own_id, "name yourself: vell reply " + args.target + " YOUR_PERCH_ID < message");
  Perch own_perch = require_perch(store, own);
  bool remote = is_remote(store, to);
  // A message from another node names its sender ID@NODE; a local one, ID.
  std::string from = remote ? to.text() : to.id;
  bool pending_from_target = false;
  for (const auto& message : pending_messages(own_perch)) {
    pending_from_target = pending_from_target || message.sender == from;
  }
  auto recent = recent_senders(own_perch);
  bool handed_out_from_target = std::find(recent.begin(), recent.end(), from) != recent.end();
  if (!pending_from_target && !handed_out_from_target) {
    throw Error::marker(k_exit_not_found, "NO_MESSAGES",
                        " perch '" + own + "' has no message from '" + args.target +
                            "' (looked at its pending messages and recently received senders); nothing was sent",
                        {"to start a conversation, use 'vell send " + args.target + " " + own + "'"});
  }
  if (remote) {
    send_remote(ctx, to, own, Deferred::no, "REPLIED:", "reply");
    return k_exit_ok;
  }
  Perch target = require_perch(store, to.id);
  std::string body = read_body();
  auto delivery = deliver_message(ctx, target, own, body, Deferred::no, "reply");
  report_delivery(ctx, "REPLIED:", "reply", "", delivery);
  return k_exit_ok;
}

} // namespace

void register_messaging(CLI::App& app, Context& ctx, const CommandFilter& wanted) {
  for (const char* name : {"deliver", "send"}) {
    if (!wanted(name)) {
      continue;
    }
    bool is_send = std::string_view(name) == "send";
    auto args = std::make_shared<SendArgs>();
    auto* cmd = app.add_subcommand(name, is_send ? "Send the body on standard input to perch TARGET."
                                                 : "Deliver the body on standard input to perch TARGET.");
    cmd->footer("The body is stored byte for byte (at most 64 MiB, not empty) with its sender and\n"
                "arrival order; prints SENT:TARGET on standard error, followed on that line by what\n"
                "happened: '(a listener was waiting and is woken; N pending)' when a listener holds the\n"
                "perch's lock, else '(queued for the next poll; N pending)'; a deferred message wakes\n"
                "nobody: '(queued; deferred: ...)'. A target that was never set up gives\n"
                "NO_PERCH:TARGET and exit 1. Without SENDER, your own perch is used (the perch of\n"
                "VELL_SESSION_ID). Set VELL_DURABLE=1 to fsync each message (survives a machine crash,\n"
                "not just a process crash). If that last sync fails after the message was filed, it\n"
                "still says SENT: and exits 0, with a warning: the message is there, and sending it\n"
                "again would deliver it twice. Exit 3 means nothing was filed. --json writes what\n"
                "happened as one JSON object on standard output (see README).");
    cmd->add_option("target", args->target, "the perch to deliver to")->required();
    cmd->add_option("sender", args->sender, "your own perch id (default: your session's perch)");
    if (is_send) {
      cmd->add_flag("--deferred", args->deferred,
                    "do not wake the listener; the message goes out with the next normal one");
    }
    add_json_flag(cmd, ctx);
    cmd->callback([&ctx, args] { ctx.exit_code = run_send(ctx, *args); });
  }

  if (wanted("poll")) {
    auto poll_args = std::make_shared<PollArgs>();
    auto* poll = app.add_subcommand("poll", "Listen on perch ID and print its messages on standard output.");
    poll->footer("Waits (without using CPU) until a normal message is pending, then prints every pending\n"
                 "message, deferred ones included, in arrival order: the body, then the line\n"
                 "__REPLY_TO__:SENDER. With --once it exits 0 after that batch; otherwise it keeps listening\n"
                 "until SIGTERM or SIGINT, which end it cleanly. One listener per perch.\n"
                 "A message is removed right after it was written to standard output. If standard output\n"
                 "fails, it stays for the next poll. A crash or a failed removal between printing and\n"
                 "removing can make that one message appear twice, never lose one. An inbox that cannot\n"
                 "be read is tried again for a moment, then poll exits 3 with the messages left in it.");
    poll->add_option("id", poll_args->id, "perch id")->required();
    poll->add_flag("--setup", poll_args->setup, "set the perch up first, as 'vell setup' does");
    poll->add_flag("--once", poll_args->once, "exit after handing out one batch");
    poll->callback([&ctx, poll_args] { ctx.exit_code = run_poll(ctx, *poll_args); });
  }

  if (wanted("reply")) {
    auto reply_args = std::make_shared<ReplyArgs>();
    auto* reply = app.add_subcommand("reply", "Answer perch TARGET from your perch OWN_ID (body on standard input).");
    reply->footer("Only when OWN_ID has received a message from TARGET (pending or handed out recently):\n"
                  "then prints REPLIED:TARGET and what happened, as send does; otherwise NO_MESSAGES: and\n"
                  "exit 1, sending nothing.");
    reply->add_option("target", reply_args->target, "the perch to answer")->required();
    reply->add_option("own_id", reply_args->own_id, "your own perch id (default: your session's perch)");
    add_json_flag(reply, ctx);
    reply->callback([&ctx, reply_args] { ctx.exit_code = run_reply(ctx, *reply_args); });
  }
}

} // namespace vell
