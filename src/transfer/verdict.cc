#include "transfer/verdict.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

namespace transfer {

namespace {

using std::chrono::milliseconds;

// Statuses that say "not now" rather than "no".
bool PassingStatus(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

std::string Seconds(milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms.count()) / 1000);
  return buf;
}

// "1 KiB", or "100 bytes" for an amount that is not whole KiB.
std::string Amount(std::int64_t bytes) {
  return bytes > 0 && bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " bytes";
}

// The moves a try may make: out of kConnecting with the response that ends
// the redirects, between kReceiving and kPaused, and from the states under
// way to each ending. A stall ends a try only where nothing else has.
[[maybe_unused]] bool Allowed(State from, State to) {
  switch (from) {
    case State::kConnecting:
      return to != State::kConnecting && to != State::kPaused;
    case State::kAnswered:
      return to == State::kFraming;
    case State::kReceiving:
      return to == State::kPaused || to == State::kRefused || to == State::kFraming || to == State::kStalled ||
             to == State::kTrickled;
    case State::kPaused:
      return to == State::kReceiving;
    default:
      return false;
  }
}

// How the try ended: its outcome, its cause, and whether the failure passes.
void Ended(const Try& t, const Ending& e, std::int64_t held, const Limit& limits, Verdict& v) {
  const std::string& where = e.where;
  const bool taken = t.Taken();
  std::string framing = t.state() == State::kFraming ? t.framing : "";
  if (e.complete && taken && t.end >= 0 && held != t.end) {
    framing = std::to_string(held - t.from) + " bytes, not the " + std::to_string(t.end - t.from) +
              " it announced";
  }
  if (!framing.empty()) {
    // A response came, but its body cannot be read as what it says it is.
    v.outcome = Outcome::kBody;
    v.cause = where + framing;
    return;
  }
  switch (t.state()) {
    case State::kRefused:
      v.outcome = Outcome::kSink;
      v.cause = where;
      return;
    case State::kAnswered:
    case State::kRestart:
      break;
    case State::kDowngraded:
      v.outcome = Outcome::kNoResponse;
      v.unreached = Unreached::kRedirect;
      v.cause = where + "redirect from https to http refused (" + t.location + ")";
      return;
    case State::kStalled:
    case State::kTrickled:
      v.outcome = taken ? Outcome::kBody : Outcome::kNoResponse;
      v.unreached = Unreached::kTimedOut;
      v.cause = where + (t.state() == State::kTrickled
                             ? "less than " + Amount(limits.stall_bytes) + " received in "
                             : std::string("nothing received for ")) +
                Seconds(limits.stall);
      v.passing = true;
      return;
    default:
      if (e.complete && taken) {
        v.outcome = Outcome::kOk;
        return;
      }
      if (!e.complete) {
        v.outcome = taken ? Outcome::kBody : Outcome::kNoResponse;
        v.cause = where + e.error;
        v.once = e.once;
        v.unreached = e.unreached;
        v.passing = e.error_passes;
        return;
      }
  }
  // An answer whose body is not taken, or a transfer complete without one.
  v.outcome = Outcome::kStatus;
  v.cause = where + std::to_string(t.status) + (t.reason.empty() ? "" : " " + t.reason) +
            (t.status == 206 ? " to a request without Range" : "");
  v.passing = PassingStatus(t.status);
}

// Whether the try goes again, and when.
void Next(const Try& t, std::int64_t held, const Limit& limits, Clock::time_point now, Verdict& v) {
  if (v.outcome == Outcome::kOk || v.outcome == Outcome::kSink) return;
  if (t.state() == State::kRestart) {
    // The server's answer to the Range did not fit what is held.
    v.no_range = true;
    v.again = true;
    v.ready = now;
    return;
  }
  if (!v.passing) return;
  if (held >= t.past || t.Waited()) {
    // The body moved on before the connection broke, or it was we who kept
    // it waiting: go on at once. Only a try that brought the limit's
    // stall_bytes past the most ever held is progress; one that brought
    // less waits and counts as one that brought nothing, or a server that
    // sends one byte and cuts, answer after answer, would never use up the
    // tries. A link that is merely flaky brings far more than that before
    // each cut. A bound on the tries in all would instead have to grow with
    // the body, for a long piece over such a link needs many.
    v.course.idle = 0;
    v.again = true;
    v.ready = now;
    return;
  }
  if (v.course.idle >= limits.retries) return;
  milliseconds wait = limits.retry_wait * (1 << std::min(v.course.idle, 20));
  v.course.busy = t.retry_after >= 0;
  if (v.course.busy) {
    // What the server asks, but never less than the shortest wait: a date
    // already past (or a clock that runs ahead of the server's) would
    // otherwise spend every try at once.
    const std::chrono::seconds asked(std::min<std::int64_t>(t.retry_after, 86'400));
    wait = std::clamp<milliseconds>(asked, limits.retry_wait, std::max(limits.retry_wait, limits.retry_after_max));
  }
  ++v.course.idle;
  v.again = true;
  v.ready = now + wait;
}

}  // namespace

void Try::To(State next) {
  assert(Allowed(state_, next));
  state_ = next;
  if (next == State::kReceiving) taken_ = true;
  if (next == State::kPaused) waited_ = true;
}

Verdict Judge(const Try& t, const Ending& e, std::int64_t held, const Course& course, const Limit& limits,
              Clock::time_point now) {
  Verdict v;
  v.course = course;
  Ended(t, e, held, limits, v);
  Next(t, held, limits, now, v);
  return v;
}

StallCheck Stall(const Window& w, const Limit& limits, Clock::time_point now) {
  StallCheck c;
  const bool silent = now - w.last_byte >= limits.stall;
  const bool full = now - w.start >= limits.stall;
  if (silent || (full && w.bytes < limits.stall_bytes)) {
    c.stalled = true;
    c.slow = !silent;
  } else {
    c.renew = full;
  }
  return c;
}

milliseconds UntilStall(const Window& w, const Limit& limits, Clock::time_point now) {
  return std::chrono::ceil<milliseconds>(limits.stall - (now - std::min(w.last_byte, w.start)));
}

}  // namespace transfer
