#include "transfer/verdict.h"

#include <algorithm>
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

// How the try ended: its outcome, its cause, and whether the failure passes.
void Ended(const Seen& t, const Limit& limits, Verdict& v) {
  const std::string& where = t.where;
  std::string framing = t.framing;
  if (t.complete && t.taken && t.end >= 0 && t.held != t.end) {
    framing = std::to_string(t.held - t.from) + " bytes, not the " + std::to_string(t.end - t.from) +
              " it announced";
  }
  if (!framing.empty()) {
    // A response came, but its body cannot be read as what it says it is.
    v.outcome = Outcome::kBody;
    v.cause = where + framing;
  } else if (t.complete && t.taken) {
    v.outcome = Outcome::kOk;
  } else if (t.refused) {
    v.outcome = Outcome::kSink;
    v.cause = where;
  } else if (t.complete || (t.answered && !t.taken)) {
    v.outcome = Outcome::kStatus;
    v.cause = where + std::to_string(t.status) + (t.reason.empty() ? "" : " " + t.reason) +
              (t.status == 206 ? " to a request without Range" : "");
    v.passing = PassingStatus(t.status);
  } else {
    v.outcome = t.taken ? Outcome::kBody : Outcome::kNoResponse;
    if (t.downgraded) {
      v.cause = where + "redirect from https to http refused (" + t.location + ")";
    } else if (t.stalled) {
      v.cause = where + (t.slow ? "less than " + Amount(limits.stall_bytes) + " received in "
                                : std::string("nothing received for ")) +
                Seconds(limits.stall);
      v.passing = true;
    } else {
      v.cause = where + t.error;
      v.once = t.once;
      v.passing = t.error_passes;
    }
  }
}

// Whether the try goes again, and when.
void Next(const Seen& t, const Limit& limits, Clock::time_point now, Verdict& v) {
  if (v.outcome == Outcome::kOk || v.outcome == Outcome::kSink) return;
  if (t.restart) {
    // The server's answer to the Range did not fit what is held.
    v.no_range = true;
    v.again = true;
    v.ready = now;
    return;
  }
  if (!v.passing) return;
  if (t.moved || t.waited) {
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

Verdict Judge(const Seen& seen, const Course& course, const Limit& limits, Clock::time_point now) {
  Verdict v;
  v.course = course;
  Ended(seen, limits, v);
  Next(seen, limits, now, v);
  return v;
}

}  // namespace transfer
