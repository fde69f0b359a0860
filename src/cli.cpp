#include "cli.hpp"

#include "commands/common.hpp"
#include "core/error.hpp"
#include "os/io.hpp"
#include "vell/version.hpp"

#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include <exception>
#include <string_view>

namespace vell {
namespace {

constexpr const char* k_description =
    "vell: a mailbox for AI coding-agent sessions on one machine.\n"
    "Each agent gets a perch (an inbox, a ready marker and a record) under the state root:\n"
    "QRD_HOME, else $HOME/.qrd, else $USERPROFILE/.qrd. Message bodies come on standard input;\n"
    "markers (READY:, SENT:, NO_PERCH:, STOPPED:...) go to standard error; received messages\n"
    "go to standard output. list, doctor, session-resume, live status, live dead-letter and the\n"
    "sending commands take --json:\n"
    "one JSON document on standard output instead, or {\"error\": ..., \"exit_code\": N}.\n"
    "Exit codes: 0 done, 1 nothing to act on (no such perch, no message, own perch unknown),\n"
    "2 bad command line or input, 3 system error, 4 perch busy, 70 internal error.";

std::string subcommand_path(const CLI::App& app) {
  std::string path = "vell";
  const CLI::App* current = &app;
  while (true) {
    auto subs = current->get_subcommands();
    if (subs.empty()) {
      break;
    }
    current = subs.front();
    path += " " + current->get_name();
  }
  return path;
}

// A marker ("NO_PERCH:ID") stands at the start of its line for scripts to
// match; every other line says it comes from vell, and from which command
// when the error names one.
std::string error_line(const Error& e) {
  if (e.is_marker()) {
    return e.what();
  }
  return (e.command().empty() ? "vell: " : "vell " + e.command() + ": ") + e.what();
}

// Whether the command line asks for --json, looked at before it is parsed
// so that an error of the parser itself is answered in JSON too.
bool json_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      break;
    }
    if (arg == "--json") {
      return true;
    }
  }
  return false;
}

// An error as one JSON object on standard output, after its line on
// standard error; a failed write is left unsaid, the line being said. The
// object holds the error's own words, without the line's "vell: " or
// "vell COMMAND: ".
int json_error(bool json, const std::string& text, int exit_code) {
  if (json) {
    nlohmann::ordered_json error{{"error", text}, {"exit_code", exit_code}};
    (void)os::write_stdout(error.dump() + "\n");
  }
  return exit_code;
}

// The command's document, once it has returned. A document that cannot be
// written fails the command, unless it filed a message: that stands.
int write_document(const Context& ctx) {
  if (!ctx.document) {
    say("vell: internal error: the command made no JSON document");
    return json_error(true, "internal error: the command made no JSON document", k_exit_internal);
  }
  if (auto ec = os::write_stdout(ctx.document->dump() + "\n")) {
    say("vell: cannot write the JSON document to standard output: " + ec.message() +
        (ctx.filed ? "; the message is filed all the same: do not send it again" : ""));
    return ctx.filed ? ctx.exit_code : k_exit_system;
  }
  return ctx.exit_code;
}

} // namespace

int run_cli(int argc, char** argv) {
  os::ignore_sigpipe();
  Context ctx;
  // Only the command named first is built; anything else (an option, no
  // command) gets the whole tree for the overview help and usage errors.
  CommandFilter wanted;
  if (argc > 1 && argv[1][0] != '-') {
    wanted = CommandFilter(argv[1]);
  }
  // The command tree is deliberately never destroyed: the process exits right
  // after the command, and tearing a CLI11 tree down costs more than most
  // commands do. The static pointer keeps it reachable, not leaked.
  static CLI::App* app_storage = nullptr;
  app_storage = new CLI::App(k_description, "vell");
  CLI::App& app = *app_storage;
  app.set_version_flag("--version", VELL_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);
  register_registry(app, ctx, wanted);
  register_messaging(app, ctx, wanted);
  register_sessions(app, ctx, wanted);
  register_workers(app, ctx, wanted);
  register_doctor(app, ctx, wanted);
  register_live(app, ctx, wanted);
  register_watching(app, ctx, wanted);
  register_top(app, ctx, wanted);

  // A --json that the parser never reaches (an unknown command, a bad
  // option before it) still asks for the error in JSON.
  bool json = json_requested(argc, argv);
  try {
    if (app.get_subcommands([](const CLI::App*) { return true; }).empty()) {
      throw Error(k_exit_usage, "unknown command '" + std::string(argv[1]) + "'",
                  {"Run 'vell --help' to see the commands."});
    }
    app.parse(argc, argv);
    return ctx.json ? write_document(ctx) : ctx.exit_code;
  } catch (const CLI::CallForHelp&) {
    os::write_stdout(app.help());
    return k_exit_ok;
  } catch (const CLI::CallForAllHelp&) {
    os::write_stdout(app.help("", CLI::AppFormatMode::All));
    return k_exit_ok;
  } catch (const CLI::CallForVersion&) {
    os::write_stdout(std::string("vell ") + VELL_VERSION + "\n");
    return k_exit_ok;
  } catch (const CLI::ParseError& e) {
    // CLI11 throws CallForHelp from the subcommand that saw --help; its help
    // is printed above through app.help(), which shows the selected subcommand.
    say("vell: " + std::string(e.what()));
    say("Run '" + subcommand_path(app) + " --help' to see how to call it.");
    return json_error(json || ctx.json, e.what(), k_exit_usage);
  } catch (const Error& e) {
    say(error_line(e));
    for (const auto& hint : e.hints()) {
      say("hint: " + hint);
    }
    return json_error(json || ctx.json, e.what(), e.exit_code());
  } catch (const std::exception& e) {
    say(std::string("vell: internal error: ") + e.what());
    return json_error(json || ctx.json, std::string("internal error: ") + e.what(), k_exit_internal);
  }
}

} // namespace vell
