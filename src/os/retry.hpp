// EINTR: a system call interrupted by a signal before it did anything. Every
// call that can report it is made again, never taken for a failure; close(2)
// is the exception, since on Linux its descriptor is gone either way.
#pragma once

#include <cerrno>

namespace vell::os {

// Calls `call` until it returns something other than -1 with errno EINTR.
template <typename Call> auto retry_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) {
      return result;
    }
  }
}

} // namespace vell::os
