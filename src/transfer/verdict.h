// verdict: how a try ended and when the next one goes, decided in one place
// from what the try saw. A failure is passing (tried again) or final: a
// status that says "later" (408, 429, 500, 502, 503, 504), a stall, or a
// transport failure that a new connection may not meet passes; a body whose
// framing cannot be believed, a sink that refused the bytes, any other
// status, a refused downgrade and every other transport failure are final.
// A passing failure after a try that moved the body (or that we kept
// waiting) is tried again at once; otherwise after a wait that doubles,
// or what Retry-After asks within the limits, until the tries in a row
// without progress are used up. The decision reads plain values, the
// limits and the time it is given, and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "transfer/limit.h"

namespace transfer {

using Clock = std::chrono::steady_clock;

// How a fetch ended: with the whole body, without any response, with a
// response of another status than 200, inside the body (cut, stalled), with a
// sink that refused the bytes, or stopped from outside.
enum class Outcome { kOk, kNoResponse, kStatus, kBody, kSink, kStopped };

// What one try saw, read off its transfer as it ended.
struct Seen {
  std::string where;         // "URL: " of the try's last request
  bool complete = false;     // the transfer ended without a transport failure
  bool answered = false;     // the response that ends the redirects has its headers
  bool taken = false;        // and its body was taken
  bool refused = false;      // the sink refused the bytes
  bool downgraded = false;   // a redirect from https to http was refused
  bool stalled = false;      // nothing came for a stall
  bool slow = false;         // or bytes came, but fewer than the limit's stall_bytes
  bool restart = false;      // a Range answer did not fit what is held
  bool moved = false;        // the body moved the limit's stall_bytes past the most ever held
  bool waited = false;       // the body waited for the sink during the try
  std::int64_t from = 0;     // the Range asked for, 0 for none
  std::int64_t held = 0;     // the body held as the try ended
  std::int64_t end = -1;     // where its body must end, counted in the whole body; -1 untold
  std::string framing;       // why the body's framing cannot be believed
  long status = 0;
  std::string reason;        // the status's words
  std::string location;      // where the refused redirect led
  std::int64_t retry_after = -1;  // seconds, as the server asked
  std::string error;         // the transport's words for its failure
  bool error_passes = false;  // that failure may pass: a cut, a reset, a refusal by a host reached before
  std::string once;          // "host:port" when the failure is the same for every fetch from that host
};

// What carries from one try of a job to the next.
struct Course {
  int idle = 0;       // tries in a row without progress
  bool busy = false;  // the wait before the next try is one the server asked for
};

// How the try ended, and whether and when the next one goes.
struct Verdict {
  Outcome outcome = Outcome::kOk;
  std::string cause;  // where + why, empty when the try brought the whole body
  std::string once;   // "host:port" when the cause is said once a run
  bool passing = false;
  bool again = false;     // another try goes out at `ready`
  Clock::time_point ready;
  Course course;          // the course after this try
  bool no_range = false;  // the next try asks for the whole body
};

Verdict Judge(const Seen& seen, const Course& course, const Limit& limits, Clock::time_point now);

}  // namespace transfer
