// How a try ends and when the next goes, as a table: the states the try went
// through and what it saw, the course so far, the limits and a clock the
// test sets; and when a try under way has stalled.
#include "transfer/verdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using transfer::Course;
using transfer::Ending;
using transfer::Judge;
using transfer::Limit;
using transfer::Outcome;
using transfer::State;
using transfer::Try;

// What a try went through and saw, and how the transport ended it.
struct Saw {
  std::vector<State> path;  // from kConnecting
  std::function<void(Try&, Ending&)> facts = [](Try&, Ending&) {};
  std::int64_t held = 0;
};

TEST(Verdict, EachWayATryEnds) {
  Limit limits;  // stall 20 s, 1 KiB; 3 retries; waits from 1 s, Retry-After up to 10 s
  const transfer::Clock::time_point now{std::chrono::hours(1)};
  const auto done = [](Try&, Ending& e) { e.complete = true; };
  const auto cut = [](Try&, Ending& e) { e.error = "cut", e.error_passes = true; };
  // A try that answered 503: the commonest passing failure, varied below.
  const auto busy = [](Try& t, Ending& e) {
    e.complete = true;
    t.status = 503;
    t.reason = "Service Unavailable";
  };
  const auto busy_for = [&](std::int64_t seconds) {
    return [=](Try& t, Ending& e) { busy(t, e), t.retry_after = seconds; };
  };
  struct Case {
    const char* name;
    Saw saw;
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
      {"whole body", {{State::kReceiving}, [](Try& t, Ending& e) { e.complete = true, t.end = 10; }, 10}, {2, true},
       Outcome::kOk, "", false, false, {}, {2, true}},
      {"whole body of untold length", {{State::kReceiving}, done, 10}, {}, Outcome::kOk, "", false, false, {}, {}},
      {"body shorter than announced",
       {{State::kReceiving}, [](Try& t, Ending& e) { e.complete = true, t.from = 4, t.end = 10; }, 8}, {},
       Outcome::kBody, "4 bytes, not the 6 it announced", false, false, {}, {}},
      {"framing not believed",
       {{State::kFraming}, [](Try& t, Ending&) { t.framing = "Content-Length beside Transfer-Encoding"; }}, {},
       Outcome::kBody, "Content-Length beside Transfer-Encoding", false, false, {}, {}},
      {"more bytes than announced",
       {{State::kReceiving, State::kFraming}, [](Try& t, Ending&) { t.framing = "more bytes than the 6 it announced"; }},
       {}, Outcome::kBody, "more bytes than the 6 it announced", false, false, {}, {}},
      {"sink refused", {{State::kReceiving, State::kRefused}}, {}, Outcome::kSink, "", false, false, {}, {}},
      {"404 is final",
       {{State::kAnswered}, [](Try& t, Ending& e) { e.complete = true, t.status = 404, t.reason = "Not Found"; }}, {},
       Outcome::kStatus, "404 Not Found", false, false, {}, {}},
      {"404 whose body is cut is still a 404",
       {{State::kAnswered}, [](Try& t, Ending& e) { e.error = "reset by peer", t.status = 404, t.reason = "Not Found"; }}, {},
       Outcome::kStatus, "404 Not Found", false, false, {}, {}},
      {"206 unasked", {{State::kAnswered}, [](Try& t, Ending&) { t.status = 206; }}, {}, Outcome::kStatus,
       "206 to a request without Range", false, false, {}, {}},
      {"503 waits the first wait", {{State::kAnswered}, busy}, {}, Outcome::kStatus, "503 Service Unavailable", true,
       true, milliseconds(1000), {1, false}},
      {"waits double", {{State::kAnswered}, busy}, {2, false}, Outcome::kStatus, "503 Service Unavailable", true,
       true, milliseconds(4000), {3, false}},
      {"tries used up", {{State::kAnswered}, busy}, {3, false}, Outcome::kStatus, "503 Service Unavailable", true,
       false, {}, {3, false}},
      {"Retry-After honoured", {{State::kAnswered}, busy_for(5)}, {}, Outcome::kStatus, "503 Service Unavailable",
       true, true, milliseconds(5000), {1, true}},
      {"Retry-After up to its limit", {{State::kAnswered}, busy_for(3600)}, {}, Outcome::kStatus,
       "503 Service Unavailable", true, true, milliseconds(10000), {1, true}},
      {"Retry-After never below the first wait", {{State::kAnswered}, busy_for(0)}, {}, Outcome::kStatus,
       "503 Service Unavailable", true, true, milliseconds(1000), {1, true}},
      {"Range answer that does not fit starts over at once",
       {{State::kRestart}, [](Try& t, Ending&) { t.status = 206, t.from = 5; }}, {2, true}, Outcome::kStatus,
       "206 to a request without Range", false, true, milliseconds(0), {2, true}, true},
      {"silent peer", {{State::kStalled}}, {}, Outcome::kNoResponse, "nothing received for 20 s", true, true,
       milliseconds(1000), {1, false}},
      {"body stops", {{State::kReceiving, State::kStalled}}, {}, Outcome::kBody, "nothing received for 20 s", true,
       true, milliseconds(1000), {1, false}},
      {"trickle", {{State::kReceiving, State::kTrickled}}, {}, Outcome::kBody, "less than 1 KiB received in 20 s",
       true, true, milliseconds(1000), {1, false}},
      {"cut after progress goes on at once",
       {{State::kReceiving}, [&](Try& t, Ending& e) { cut(t, e), t.past = 2000; }, 2000}, {3, true}, Outcome::kBody,
       "cut", true, true, milliseconds(0), {0, true}},
      {"cut short of progress waits",
       {{State::kReceiving}, [&](Try& t, Ending& e) { cut(t, e), t.past = 2000; }, 1999}, {1, false}, Outcome::kBody,
       "cut", true, true, milliseconds(2000), {2, false}},
      {"cut while we kept it waiting goes on at once",
       {{State::kReceiving, State::kPaused, State::kReceiving}, [&](Try& t, Ending& e) { cut(t, e), t.past = 2000; }},
       {3, false}, Outcome::kBody, "cut", true, true, milliseconds(0), {0, false}},
      {"cut before any answer waits", {{}, cut}, {1, false}, Outcome::kNoResponse, "cut", true, true,
       milliseconds(2000), {2, false}},
      {"a failure that cannot pass", {{}, [](Try&, Ending& e) { e.error = "no such host"; }}, {}, Outcome::kNoResponse,
       "no such host", false, false, {}, {}},
      {"downgrade refused",
       {{State::kDowngraded}, [](Try& t, Ending& e) { t.location = "http://x/", e.error_passes = true; }}, {},
       Outcome::kNoResponse, "redirect from https to http refused (http://x/)", false, false, {}, {}},
      {"certificate", {{}, [](Try&, Ending& e) { e.error = "bad certificate", e.once = "h:443"; }}, {},
       Outcome::kNoResponse, "bad certificate", false, false, {}, {}, false, "h:443"},
  };
  for (const Case& c : cases) {
    Try t;
    t.past = 1024;  // a try that starts with nothing held, unless the case says otherwise
    for (State s : c.saw.path) t.To(s);
    Ending e;
    e.where = "u: ";
    c.saw.facts(t, e);
    const auto v = Judge(t, e, c.saw.held, c.course, limits, now);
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

// What kept a try from any response is carried to the verdict, for a
// command to say it in words: the transport's kind, a stall before any
// answer, a refused downgrade.
TEST(Verdict, WhatKeptTheResponse) {
  using transfer::Unreached;
  const struct {
    const char* name;
    std::vector<State> path;
    Unreached transport, unreached;
  } cases[] = {
      {"refused", {}, Unreached::kRefused, Unreached::kRefused},
      {"unknown host", {}, Unreached::kUnknownHost, Unreached::kUnknownHost},
      {"certificate", {}, Unreached::kCertificate, Unreached::kCertificate},
      {"silent peer", {State::kStalled}, Unreached::kOther, Unreached::kTimedOut},
      {"downgrade", {State::kDowngraded}, Unreached::kOther, Unreached::kRedirect},
  };
  for (const auto& c : cases) {
    Try t;
    for (State s : c.path) t.To(s);
    Ending e;
    e.where = "u: ";
    e.error = "failed";
    e.unreached = c.transport;
    const auto v = Judge(t, e, 0, {}, Limit(), transfer::Clock::time_point{});
    EXPECT_EQ(v.outcome, Outcome::kNoResponse) << c.name;
    EXPECT_EQ(v.unreached, c.unreached) << c.name;
  }
}

// The limits passed in are the ones read: shorter stalls name their own
// figures, and fewer retries end sooner.
TEST(Verdict, ReadsTheLimitsItIsGiven) {
  Limit limits;
  limits.stall = milliseconds(500);
  limits.stall_bytes = 100;
  limits.retries = 0;
  Try t;
  t.past = 100;
  t.To(State::kReceiving);
  t.To(State::kTrickled);
  Ending e;
  e.where = "u: ";
  const auto v = Judge(t, e, 0, {}, limits, transfer::Clock::time_point{});
  EXPECT_EQ(v.cause, "u: less than 100 bytes received in 0.5 s");
  EXPECT_TRUE(v.passing);
  EXPECT_FALSE(v.again);
}

// When a try under way has stalled, on a clock the test sets: nothing for a
// whole stall, or a whole window with less than stall_bytes in it; a full
// window with enough starts another.
TEST(Verdict, StallsAsATable) {
  Limit limits;  // stall 20 s, 1 KiB
  using std::chrono::seconds;
  const transfer::Clock::time_point t0{std::chrono::hours(1)};
  struct Case {
    const char* name;
    seconds last_byte, start;  // after t0
    std::int64_t bytes;
    seconds at;
    bool stalled, slow, renew;
    milliseconds until;  // before it may stall, when it goes on
  };
  const std::vector<Case> cases = {
      {"fresh", seconds(0), seconds(0), 0, seconds(0), false, false, false, milliseconds(20000)},
      {"quiet, not yet", seconds(0), seconds(0), 0, seconds(19), false, false, false, milliseconds(1000)},
      {"silent for a stall", seconds(0), seconds(0), 0, seconds(20), true, false, false, {}},
      {"a byte now and then, too few", seconds(19), seconds(0), 1023, seconds(20), true, true, false, {}},
      {"enough in the window", seconds(19), seconds(0), 1024, seconds(20), false, false, true, {}},
      {"silent though the window is young", seconds(0), seconds(10), 5000, seconds(20), true, false, false, {}},
      {"waiting in a young window", seconds(15), seconds(10), 0, seconds(25), false, false, false,
       milliseconds(5000)},
  };
  for (const Case& c : cases) {
    const transfer::Window w{t0 + c.last_byte, t0 + c.start, c.bytes};
    const auto check = transfer::Stall(w, limits, t0 + c.at);
    EXPECT_EQ(check.stalled, c.stalled) << c.name;
    EXPECT_EQ(check.slow, c.slow) << c.name;
    EXPECT_EQ(check.renew, c.renew) << c.name;
    if (!c.stalled && !c.renew) {
      EXPECT_EQ(transfer::UntilStall(w, limits, t0 + c.at), c.until) << c.name;
    }
  }
}

}  // namespace
