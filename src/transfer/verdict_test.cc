// How a try ends and when the next goes, as a table: what the try saw, the
// course so far, the limits and a clock the test sets.
#include "transfer/verdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using transfer::Course;
using transfer::Judge;
using transfer::Limit;
using transfer::Outcome;
using transfer::Seen;

TEST(Verdict, EachWayATryEnds) {
  Limit limits;  // stall 20 s, 1 KiB; 3 retries; waits from 1 s, Retry-After up to 10 s
  const transfer::Clock::time_point now{std::chrono::hours(1)};
  // A try that answered 503: the commonest passing failure, varied below.
  auto busy = [](Seen& s) {
    s.answered = true;
    s.status = 503;
    s.reason = "Service Unavailable";
  };
  struct Case {
    const char* name;
    std::function<void(Seen&)> saw;
    Course course;
    Outcome outcome;
    std::string cause;  // after "u: "
    bool passing, again;
    milliseconds wait;  // before the next try, when it goes again
    Course after;
    bool no_range = false;
    std::string once = "";
  };
  const std::vector<Case> cases = {
      {"whole body", [](Seen& s) { s.complete = s.answered = s.taken = true, s.held = s.end = 10; }, {2, true},
       Outcome::kOk, "", false, false, {}, {2, true}},
      {"body shorter than announced",
       [](Seen& s) { s.complete = s.answered = s.taken = true, s.from = 4, s.held = 8, s.end = 10; }, {},
       Outcome::kBody, "4 bytes, not the 6 it announced", false, false, {}, {}},
      {"framing not believed",
       [](Seen& s) { s.answered = true, s.framing = "Content-Length beside Transfer-Encoding"; }, {},
       Outcome::kBody, "Content-Length beside Transfer-Encoding", false, false, {}, {}},
      {"sink refused", [](Seen& s) { s.answered = s.taken = s.refused = true; }, {}, Outcome::kSink, "", false,
       false, {}, {}},
      {"404 is final", [](Seen& s) { s.complete = s.answered = true, s.status = 404, s.reason = "Not Found"; }, {},
       Outcome::kStatus, "404 Not Found", false, false, {}, {}},
      {"206 unasked", [](Seen& s) { s.answered = true, s.status = 206; }, {}, Outcome::kStatus,
       "206 to a request without Range", false, false, {}, {}},
      {"503 waits the first wait", busy, {}, Outcome::kStatus, "503 Service Unavailable", true, true,
       milliseconds(1000), {1, false}},
      {"waits double", busy, {2, false}, Outcome::kStatus, "503 Service Unavailable", true, true,
       milliseconds(4000), {3, false}},
      {"tries used up", busy, {3, false}, Outcome::kStatus, "503 Service Unavailable", true, false, {},
       {3, false}},
      {"Retry-After honoured", [&](Seen& s) { busy(s), s.retry_after = 5; }, {}, Outcome::kStatus,
       "503 Service Unavailable", true, true, milliseconds(5000), {1, true}},
      {"Retry-After up to its limit", [&](Seen& s) { busy(s), s.retry_after = 3600; }, {}, Outcome::kStatus,
       "503 Service Unavailable", true, true, milliseconds(10000), {1, true}},
      {"Retry-After never below the first wait", [&](Seen& s) { busy(s), s.retry_after = 0; }, {},
       Outcome::kStatus, "503 Service Unavailable", true, true, milliseconds(1000), {1, true}},
      {"Range answer that does not fit starts over at once",
       [](Seen& s) { s.answered = s.restart = true, s.status = 206, s.from = 5; }, {2, true}, Outcome::kStatus,
       "206 to a request without Range", false, true, milliseconds(0), {2, true}, true},
      {"silent peer", [](Seen& s) { s.stalled = true; }, {}, Outcome::kNoResponse, "nothing received for 20 s",
       true, true, milliseconds(1000), {1, false}},
      {"trickle", [](Seen& s) { s.answered = s.taken = s.stalled = s.slow = true; }, {}, Outcome::kBody,
       "less than 1 KiB received in 20 s", true, true, milliseconds(1000), {1, false}},
      {"cut after progress goes on at once",
       [](Seen& s) { s.answered = s.taken = s.moved = true, s.error = "cut", s.error_passes = true; }, {3, true},
       Outcome::kBody, "cut", true, true, milliseconds(0), {0, true}},
      {"cut while we kept it waiting goes on at once",
       [](Seen& s) { s.answered = s.taken = s.waited = true, s.error = "cut", s.error_passes = true; }, {3, false},
       Outcome::kBody, "cut", true, true, milliseconds(0), {0, false}},
      {"cut without progress waits", [](Seen& s) { s.error = "reset", s.error_passes = true; }, {1, false},
       Outcome::kNoResponse, "reset", true, true, milliseconds(2000), {2, false}},
      {"downgrade refused",
       [](Seen& s) { s.downgraded = true, s.location = "http://x/", s.error_passes = true; }, {}, Outcome::kNoResponse,
       "redirect from https to http refused (http://x/)", false, false, {}, {}},
      {"certificate", [](Seen& s) { s.error = "bad certificate", s.once = "h:443"; }, {}, Outcome::kNoResponse,
       "bad certificate", false, false, {}, {}, false, "h:443"},
  };
  for (const Case& c : cases) {
    Seen seen;
    seen.where = "u: ";
    c.saw(seen);
    const auto v = Judge(seen, c.course, limits, now);
    EXPECT_EQ(v.outcome, c.outcome) << c.name;
    EXPECT_EQ(v.cause, c.outcome == Outcome::kOk ? "" : "u: " + c.cause) << c.name;
    EXPECT_EQ(v.passing, c.passing) << c.name;
    EXPECT_EQ(v.again, c.again) << c.name;
    if (c.again) {
      EXPECT_EQ(v.ready - now, c.wait) << c.name;
    }
    EXPECT_EQ(v.course.idle, c.after.idle) << c.name;
    EXPECT_EQ(v.course.busy, c.after.busy) << c.name;
    EXPECT_EQ(v.no_range, c.no_range) << c.name;
    EXPECT_EQ(v.once, c.once) << c.name;
  }
}

// The limits passed in are the ones read: shorter stalls name their own
// figures, and fewer retries end sooner.
TEST(Verdict, ReadsTheLimitsItIsGiven) {
  Limit limits;
  limits.stall = milliseconds(500);
  limits.stall_bytes = 100;
  limits.retries = 0;
  Seen seen;
  seen.where = "u: ";
  seen.answered = seen.taken = seen.stalled = seen.slow = true;
  const auto v = Judge(seen, {}, limits, transfer::Clock::time_point{});
  EXPECT_EQ(v.cause, "u: less than 100 bytes received in 0.5 s");
  EXPECT_TRUE(v.passing);
  EXPECT_FALSE(v.again);
}

}  // namespace
