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
// limits and the time it is given, and nothing else; so does the rule
// that says when a try has stalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "transfer/limit.h"

namespace transfer {

// How a fetch ended: with the whole body, without any response, with a
// response of another status than 200, inside the body (cut, stalled), with a
// sink that refused the bytes, or stopped from outside.
enum class Outcome { kOk, kNoResponse, kStatus, kBody, kSink, kStopped };

// What kept a fetch from any response (Outcome::kNoResponse), told apart
// where a person would act differently: the server refused the connection,
// the host name has no address, the server's certificate could not be
// verified, nothing came in time, a redirect was not followed; or anything
// else the transport met.
enum class Unreached { kOther, kRefused, kUnknownHost, kCertificate, kTimedOut, kRedirect };

// What is held of a body and the response it came from: kept across the
// tries of a fetch and, for a piece, across runs, in one record that the
// caller owns.
struct Body {
  std::int64_t held = 0;
  std::int64_t total = -1;  // the body's whole length, when a response told it
  std::string etag;         // strong ETag, or empty
  std::string modified;     // Last-Modified, or empty
};

// Where one try is. It starts kConnecting (redirects included) and leaves it
// with the response that ends the redirects: kAnswered when its body is not
// taken (a status other than 200, or 206 to a Range), kReceiving when it is.
// A body taken waits in kPaused while the sink is not ready. Every other
// state ends the try:
//   kRestart     a Range answer that does not fit what is held
//   kRefused     the sink refused the bytes
//   kDowngraded  a redirect from https to http was refused
//   kFraming     the body's framing cannot be believed (`framing` says why)
//   kStalled     nothing came for a stall
//   kTrickled    a stall's window brought less than the limit's stall_bytes
enum class State {
  kConnecting,
  kAnswered,
  kReceiving,
  kPaused,
  kRestart,
  kRefused,
  kDowngraded,
  kFraming,
  kStalled,
  kTrickled,
};

// What one try has seen. Its state changes only through To(), which checks
// the move in a debug build; the rest are the facts of the latest response.
class Try {
 public:
  State state() const { return state_; }
  void To(State next);
  // The body was taken in this try (it may have ended since).
  bool Taken() const { return taken_; }
  // The body waited for the sink during this try.
  bool Waited() const { return waited_; }

  std::int64_t from = 0;     // the Range asked for, 0 for none
  std::int64_t past = 0;     // held from here on, the try is progress
  std::int64_t end = -1;     // where its body must end, counted in the whole body; -1 untold
  std::string framing;       // why the body's framing cannot be believed
  long status = 0;
  std::int64_t retry_after = -1;  // seconds, as the server asked
  // Of the latest response's headers.
  std::string etag, modified, range, reason, location, type;
  std::int64_t length = -1;  // its Content-Length
  bool lengths = false;      // it told two lengths, or one that is not a number
  bool encoded = false;      // it named a Transfer-Encoding

 private:
  State state_ = State::kConnecting;
  bool taken_ = false;
  bool waited_ = false;
};

// How the transport ended the try.
struct Ending {
  std::string where;          // "URL: " of the try's last request
  bool complete = false;      // the transfer ended without a transport failure
  std::string error;          // the transport's words for its failure
  bool error_passes = false;  // that failure may pass: a cut, a reset, a refusal by a host reached before
  std::string once;           // "host:port" when the failure is the same for every fetch from that host
  Unreached unreached = Unreached::kOther;  // what the failure was, when nothing was taken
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
  Unreached unreached = Unreached::kOther;  // with kNoResponse: what kept the response
  bool passing = false;
  bool again = false;     // another try goes out at `ready`
  Clock::time_point ready;
  Course course;          // the course after this try
  bool no_range = false;  // the next try asks for the whole body
};

// `held` is the body held as the try ended.
Verdict Judge(const Try& t, const Ending& e, std::int64_t held, const Course& course, const Limit& limits,
              Clock::time_point now);

// The stall window of a try under way: since when nothing came, since when
// the window under way runs, and what it brought past the most ever held.
struct Window {
  Clock::time_point last_byte;
  Clock::time_point start;
  std::int64_t bytes = 0;
};

// Whether a try that is not waiting on its sink has stalled at `now`: nothing
// came for a stall, or a stall's window went by with less than the limit's
// stall_bytes in it (slow), as a byte now and then would hold off the first.
// A full window that brought enough is followed by a new one (`renew`).
struct StallCheck {
  bool stalled = false;
  bool slow = false;   // bytes came, but fewer than the limit's stall_bytes
  bool renew = false;  // the window is full: a new one starts now
};
StallCheck Stall(const Window& w, const Limit& limits, Clock::time_point now);

// How long, from `now`, until the try's window may stall.
std::chrono::milliseconds UntilStall(const Window& w, const Limit& limits, Clock::time_point now);

}  // namespace transfer
