// posix_spawn's attribute and file-action objects for the test support's
// child processes, destroyed on every path.
#pragma once

#include <spawn.h>

namespace vell_test {

struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ok = false;
  bool actions_ok = false;
  SpawnSetup() {
    attr_ok = posix_spawnattr_init(&attr) == 0;
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attr_ok) {
      posix_spawnattr_destroy(&attr);
    }
    if (actions_ok) {
      posix_spawn_file_actions_destroy(&actions);
    }
  }
};

} // namespace vell_test
