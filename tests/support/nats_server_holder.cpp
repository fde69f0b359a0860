// Starts one nats-server through NatsServer, prints its pid and the server's
// temporary directory on two lines, and waits until it is killed. The test
// that runs it kills it with SIGKILL, so that no destructor of ours runs, and
// then looks for the server.
#include "support/nats_server.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <thread>

int main() {
  try {
    vell_test::NatsServer server;
    server.start();
    std::cout << server.pid() << '\n' << std::filesystem::path(server.log_path()).parent_path().string() << std::endl;
    while (true) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
