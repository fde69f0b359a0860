// vell-bridge: carries this node's outbox to other nodes over NATS JetStream,
// files what other nodes sent here, and keeps the perches of every node known.
#pragma once

#include <string>
#include <vector>

namespace vell::bridge {

struct Settings {
  std::vector<std::string> servers; // nats://HOST:PORT, one or more
  std::string token_file;
  std::string creds_file;
  int replicas = 1;       // of the stream and the bucket when this bridge makes them
  int interval_s = 5;     // how often this node's perches are reported and the mirror written
  int quiet_after_s = 30; // a node not heard from for this long is offline
  int batch = 64;         // messages fetched at once
};

// Runs until SIGTERM or SIGINT (exit 0) or a failure that retrying cannot
// mend (Error with its exit code).
int run(const Settings& settings);

} // namespace vell::bridge
