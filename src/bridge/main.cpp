// vell-bridge: one per node, beside vell. See bridge.hpp.
#include "bridge/bridge.hpp"
#include "core/error.hpp"
#include "os/io.hpp"
#include "vell/version.hpp"

#include <CLI/CLI.hpp>

#include <exception>
#include <sstream>

namespace {

// Parses the command line into Settings, splits the server list and runs the bridge, turning every
// failure into an exit code: usage errors to k_exit_usage, vell::Error to its own code, any other
// exception to k_exit_system.
int run_main(int argc, char** argv) {
  vell::bridge::Settings settings;
  std::string servers;
  CLI::App app("Carry vell's messages between nodes over NATS JetStream.", "vell-bridge");
  app.footer("One bridge per node (state root). It publishes what 'vell send ID@NODE' put in\n"
             "ROOT/outbox/ and removes each message once the stream holds it; it files the\n"
             "messages for this node's perches in their inboxes, exactly once, and acknowledges\n"
             "them only then; it reports this node's perches and mirrors the other nodes' into\n"
             "ROOT/remote-perches.json. A message for a perch this node does not have is kept in\n"
             "ROOT/undeliverable/ and a bounce goes back to its sender. The node's name is VELL_NODE,\n"
             "else ROOT/node, else the host name. SIGTERM or SIGINT: the message in hand is\n"
             "finished, then exit 0. Exit 2: bad arguments or a token or credentials file that\n"
             "group or others can read; 3: the state root cannot be used; 4: another bridge runs\n"
             "for this node.");
  app.set_version_flag("--version", std::string("vell-bridge ") + VELL_VERSION);
  app.add_option("--server", servers, "NATS server URL(s), nats://HOST:PORT, comma-separated for a cluster")
      ->required();
  auto* creds = app.add_option("--creds", settings.creds_file, "NATS credentials file (must be private: mode 600)");
  auto* token = app.add_option("--token-file", settings.token_file, "file holding the NATS token (must be private)");
  // Giving both --creds and --token-file is a parse error, so the bridge connects with at most one
  // of them.
  creds->excludes(token);
  app.add_option("--replicas", settings.replicas, "replicas of the stream and bucket when this bridge makes them")
      ->check(CLI::Range(1, 5));
  app.add_option("--interval", settings.interval_s, "seconds between reports of this node's perches")
      ->check(CLI::Range(1, 3600));
  app.add_option("--quiet-after", settings.quiet_after_s, "seconds after which a silent node is offline")
      ->check(CLI::Range(1, 86400));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's exit() prints the help, the version or the error and returns 0 for --help and
    // --version, which stays 0; any real parse error becomes k_exit_usage instead of CLI11's own
    // code.
    return app.exit(e) == 0 ? 0 : vell::k_exit_usage;
  }
  std::stringstream list(servers);
  for (std::string server; std::getline(list, server, ',');) {
    if (!server.empty()) {
      settings.servers.push_back(server);
    }
  }
  if (settings.servers.empty()) {
    vell::os::write_stderr_line("vell-bridge: --server names no server");
    return vell::k_exit_usage;
  }
  try {
    return vell::bridge::run(settings);
  } catch (const vell::Error& e) {
    vell::os::write_stderr_line("vell-bridge: " + std::string(e.what()));
    for (const auto& hint : e.hints()) {
      vell::os::write_stderr_line("hint: " + hint);
    }
    return e.exit_code();
  } catch (const std::exception& e) {
    vell::os::write_stderr_line("vell-bridge: " + std::string(e.what()));
    return vell::k_exit_system;
  }
}

} // namespace

// Last guard: anything run_main lets escape, including throws that are not std::exception, ends as
// k_exit_internal.
int main(int argc, char** argv) {
  try {
    return run_main(argc, argv);
  } catch (...) {
    vell::os::write_stderr_line("vell-bridge: internal error");
    return vell::k_exit_internal;
  }
}
