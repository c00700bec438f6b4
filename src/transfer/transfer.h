// transfer: how one resource moves over HTTP(S), for the catalogue page and
// the pieces of a download. A Job is fetched over as many tries as passing failures allow: a
// cut or stalled connection, a reset, a status that says "later" (408, 429,
// 500, 502, 503, 504), or a refused connection to a host that this process
// has reached before (a server restarting). A try that moved the body
// forward by the limit's stall_bytes is followed at once, continuing with Range
// where the validators allow; tries that bring less wait 1, 2, 4 s (Limits)
// or what Retry-After says. Everything else is final: a server that is refused on
// first contact, cannot be named, fails its certificate or frames its body
// in contradiction with itself will not be otherwise a moment later.
//
// A body is taken only as its framing delivers it: the bytes a response
// brings must be those its Content-Length, or the Content-Range it answers,
// announced, no more and no fewer; two lengths, or a length beside a
// Transfer-Encoding, cannot both be believed and end the job. Several jobs may be in
// flight at once; everything runs on the caller's thread through one curl
// multi handle, which multiplexes them over one HTTP/2 connection where the
// server offers it. The run keeps one such session (Pool), so that the
// pieces of a download go out on the connections the catalogue opened.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/limit.h"
#include "transfer/verdict.h"

namespace transfer {

// Where a body goes. Begin is called when a body starts to arrive, with what
// its response tells: `answer.held` is the offset in the body of its first
// byte (0, or the bytes held when a Range continues them, so a sink that
// holds more drops what lies beyond), with the body's length and validators.
// The job's record still holds what was known before; once Begin accepts,
// the transfer writes the answer into it, and adds to its `held` each block
// that Take accepts. False from either ends the try; the sink keeps the
// reason. While Ready is false the body waits: its transfer is paused, not read.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Begin(const Body& answer) = 0;
  virtual bool Take(const char* data, std::size_t size) = 0;
  virtual bool Ready() const { return true; }
};

// One resource and what is known of it, kept across tries (and, for a piece,
// across runs through the download's state).
struct Job {
  std::string url;
  Sink* sink = nullptr;
  // The body held so far and the response it came from: the caller's one
  // record of it, which the transfer keeps up to date (its own when none).
  Body* body = nullptr;
  // The byte ranges to ask for ("0-99,200-299"), or empty for the whole
  // body. A job with ranges takes its 206 answer as it comes (one range or
  // multipart/byteranges: the sink reads Content-Range and the type from
  // `now`) and never continues a cut answer: each try asks for them all.
  std::string ranges;
  // Its first request goes out after that of the job put in flight before
  // it, so that a server sees them in order; one that need not wait opens
  // its own connection at once when none is free.
  bool in_turn = true;

  // Results, once Fetch has returned.
  Outcome outcome = Outcome::kOk;
  std::string cause;  // why: "URL: 503 Service Unavailable (4 tries)", "URL: " and curl's text
                      // or, when the sink refused, "URL: " for the sink's reason to follow
  std::string once;   // "host:port" when the cause is the same for every fetch
                      // from that host (a certificate it cannot prove): said once a run
  Unreached unreached = Unreached::kOther;  // with kNoResponse: what kept the response
  int tries = 0;

  // A try is under way: its request is out, or about to go.
  bool Running() const { return line.easy != nullptr; }

  // Internal to the session: the try under way (its state and what it has
  // seen), and its connection.
  Try now;
  const Limit* limits = nullptr;  // the session's
  Body own;                       // the record, when the caller gives none
  struct Line {
    CURL* easy = nullptr;
    Window window;
    char error[CURL_ERROR_SIZE] = {};
  } line;
  std::int64_t best = 0;   // the most ever held: moving well past it is progress
  int idle = 0;            // tries in a row without progress
  int fruitless = 0;       // the same, counting those we kept waiting too
  bool busy = false;       // the wait before the next try is one the server asked for
  bool no_range = false;   // the next try asks for the whole body
  bool out = false;        // its first request has gone out, or failed to
  Clock::time_point ready;  // the next try goes out no earlier
};

// Transfers on one multi handle, whose connections (and TLS sessions) serve
// every request made through it.
class Session {
 public:
  // The session reads `limits`, which outlive it, as each try begins, and
  // measures stalls and waits by their clock.
  explicit Session(const Limit& limits);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Puts the job in flight. Its first request goes out after those of the
  // jobs put in flight before it, so that a server sees them in that order.
  void Add(Job& job);
  // Drives the jobs in flight until one of them has ended (complete, or
  // failed for good), and returns it, no longer in flight. `tick` is called
  // before each try, after every round of the transfers, and at least once a
  // second; when it returns false, Next returns nullptr at once and the jobs
  // stay in flight.
  Job* Next(const std::function<bool()>& tick);
  // Takes the job out of flight wherever it is, with the outcome kStopped.
  void Stop(Job& job);

  // Fetches the one job to its end: complete, failed for good, or stopped
  // when `tick` returns false.
  Outcome Fetch(Job& job, const std::function<bool()>& tick);

  const Limit& limits() const { return limits_; }

 private:
  void Start(Job& job);
  // Ends the try under way with what it saw, as Judge decides: the job
  // waits for its next try, or has ended.
  void End(Job& job, CURLcode code);

  const Limit& limits_;
  CURLM* multi_;
  std::vector<Job*> jobs_;   // in flight, in the order they came
  std::vector<Job*> ended_;  // ended, not yet returned by Next
  std::vector<CURL*> idle_;  // handles kept between requests
};

// The program's one session, made on first use over `limits` and ended as
// the program ends: the connections of one operation are kept for the
// next, so a download goes on over those that read its catalogue, with no
// new handshake.
Session& Pool(const Limit& limits);

}  // namespace transfer
