// limit: how long a transfer waits and how often it is tried again. The
// caller owns the values and passes them in; a session reads them as each
// try begins, so that a change takes effect at the next try.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace transfer {

using Clock = std::chrono::steady_clock;

struct Limit {
  std::chrono::milliseconds connect{20'000};  // to establish the connection
  std::chrono::milliseconds stall{20'000};    // without receiving one byte, or `stall_bytes`
  // 1 KiB in 20 s is 51 bytes a second: far below any real link, even one
  // shared by many, and far above a server that sends a byte now and then
  // to hold a try open.
  std::int64_t stall_bytes = 1024;
  int retries = 3;                            // further tries that are not progress
  std::chrono::milliseconds retry_wait{1'000};       // before the first; doubled for each next;
                                                     // and the shortest Retry-After
  std::chrono::milliseconds retry_after_max{10'000};  // the longest Retry-After honoured
  // The time that stalls and waits are measured in; tests may set their own.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

}  // namespace transfer
