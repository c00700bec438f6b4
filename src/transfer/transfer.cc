#include "transfer/transfer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <set>

#include "kio/kio.h"

namespace transfer {

namespace {

using std::chrono::milliseconds;

// Header names and URL schemes are case-insensitive.
using kio::StartsNoCase;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The decimal number that is all of `s`, or -1.
std::int64_t WholeNumber(std::string_view s) {
  std::int64_t v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() && v >= 0 ? v : -1;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*", read as -1): true when it
// answers a Range from `from` to the end of the body, with `last` and
// `total` set from it.
bool RangeAnswers(std::string_view range, std::int64_t from, std::int64_t& last, std::int64_t& total) {
  if (!StartsNoCase(range, "bytes ")) return false;
  range.remove_prefix(6);
  const std::size_t dash = range.find('-'), slash = range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  const std::int64_t first = WholeNumber(range.substr(0, dash));
  last = WholeNumber(range.substr(dash + 1, slash - dash - 1));
  const std::string_view total_text = range.substr(slash + 1);
  total = total_text == "*" ? -1 : WholeNumber(total_text);
  if (first != from || last < first || (total_text != "*" && total < 0)) return false;
  return total < 0 || last == total - 1;
}

// "host:port" of `url`, the port filled in from the scheme; empty when it
// cannot be read.
std::string HostPort(const char* url) {
  std::string out;
  CURLU* u = curl_url();
  char *host = nullptr, *port = nullptr;
  if (u != nullptr && url != nullptr && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// The hosts that have answered this process. A refused connection to one
// of them is most likely a server restarting, which is worth a wait; on
// first contact it says the address is wrong, which no wait will mend.
std::set<std::string>& Reached() {
  static std::set<std::string> hosts;
  return hosts;
}

// Failures that say the peer cannot prove who it is: the same for every
// fetch of a run, so said once.
bool CertificateError(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
         code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_ISSUER_ERROR;
}

// A variable of the environment; empty when unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The certificate authorities a try trusts, named as for the command-line
// tools: a bundle named by CURL_CA_BUNDLE, or else by SSL_CERT_FILE, takes
// the place of the system's; a folder named by SSL_CERT_DIR is searched as
// well. Empty where the environment names none.
struct Authorities {
  std::string bundle, chosen_by;  // the bundle and the variable that named it
  std::string folder;             // SSL_CERT_DIR
  std::string passed_over;        // SSL_CERT_FILE, when CURL_CA_BUNDLE was taken before it
};
Authorities TheAuthorities() {
  Authorities a;
  a.bundle = Env("CURL_CA_BUNDLE");
  a.chosen_by = "CURL_CA_BUNDLE";
  if (a.bundle.empty()) {
    a.bundle = Env("SSL_CERT_FILE");
    a.chosen_by = "SSL_CERT_FILE";
  } else if (const std::string file = Env("SSL_CERT_FILE"); file != a.bundle) {
    a.passed_over = file;
  }
  if (a.bundle.empty()) a.chosen_by.clear();
  a.folder = Env("SSL_CERT_DIR");
  return a;
}

// Which authorities a certificate was checked against, for the cause of a
// failed check: a private CA that is not in the bundle used is the usual
// reason, and the variable that chose the bundle is where to look.
std::string AuthoritiesUsed() {
  const Authorities a = TheAuthorities();
  std::string text = "; CA bundle ";
  if (!a.chosen_by.empty()) {
    text += a.bundle + " (from " + a.chosen_by + ")";
  } else {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    text += (v != nullptr && v->cainfo != nullptr ? std::string(v->cainfo) + " " : std::string()) +
            "(the system's default: neither CURL_CA_BUNDLE nor SSL_CERT_FILE is set)";
  }
  if (!a.passed_over.empty()) text += ", SSL_CERT_FILE " + a.passed_over + " not used";
  if (!a.folder.empty()) text += ", CA folder " + a.folder + " (from SSL_CERT_DIR)";
  return text;
}

// What kept a try that failed in the transport from any response.
Unreached UnreachedBy(CURLcode code, long os_errno) {
  if (CertificateError(code)) return Unreached::kCertificate;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? Unreached::kRefused : Unreached::kOther;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Unreached::kUnknownHost;
    case CURLE_OPERATION_TIMEDOUT:
      return Unreached::kTimedOut;
    case CURLE_TOO_MANY_REDIRECTS:
      return Unreached::kRedirect;
    default:
      return Unreached::kOther;
  }
}

// A weak ETag does not promise the same bytes, so it cannot vouch for a Range.
std::string Strong(const std::string& etag) { return etag.starts_with("W/") ? "" : etag; }

// Transport failures that a new connection may not meet: the connection was
// cut or reset, or the server closed it without answering.
bool PassingError(CURLcode code) {
  return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
         code == CURLE_GOT_NOTHING || code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM;
}

// A body starts as `answer` says: the sink is told, with the job's record
// still as it was, and the record takes the answer once the sink accepts it.
bool Begin(Job& job, const Body& answer) {
  job.now.To(State::kReceiving);
  if (!job.sink->Begin(answer)) {
    job.now.To(State::kRefused);
    return false;
  }
  *job.body = answer;
  return true;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto& job = *static_cast<Job*>(self);
  auto& t = job.now;
  Body& body = *job.body;
  CURL* easy = job.line.easy;
  const std::size_t len = size * n;
  // Header lines do not hold off a stall: a try gets its answer within the
  // stall limit of its start, however slowly a server trickles headers.
  const std::string_view line(data, len);
  auto value = [&](std::size_t name) { return std::string(Trim(line.substr(name))); };
  if (StartsNoCase(line, "http/")) {
    // A new response: "HTTP/1.1 503 Service Unavailable".
    t.etag.clear(), t.modified.clear(), t.range.clear(), t.location.clear(), t.reason.clear(), t.type.clear();
    t.length = t.retry_after = -1;
    t.lengths = t.encoded = false;
    const char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    Reached().insert(HostPort(url));
    const std::size_t code = line.find(' ');
    const std::size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (reason != std::string_view::npos) t.reason = value(reason + 1);
  } else if (StartsNoCase(line, "location:")) {
    t.location = value(9);
  } else if (StartsNoCase(line, "etag:")) {
    t.etag = value(5);
  } else if (StartsNoCase(line, "last-modified:")) {
    t.modified = value(14);
  } else if (StartsNoCase(line, "content-type:")) {
    t.type = value(13);
  } else if (StartsNoCase(line, "content-range:")) {
    t.range = value(14);
  } else if (StartsNoCase(line, "retry-after:")) {
    // Seconds, or the date to wait for: one already past asks for no wait.
    const std::string when = value(12);
    t.retry_after = WholeNumber(when);
    if (t.retry_after < 0) {
      const std::time_t date = curl_getdate(when.c_str(), nullptr);
      t.retry_after = date < 0 ? -1 : std::max<std::int64_t>(0, date - std::time(nullptr));
    }
  } else if (StartsNoCase(line, "content-length:")) {
    const std::int64_t length = WholeNumber(value(15));
    if (length < 0 || (t.length >= 0 && length != t.length)) t.lengths = true;
    t.length = length;
  } else if (StartsNoCase(line, "transfer-encoding:")) {
    t.encoded = true;
  } else if ((line == "\r\n" || line == "\n") && t.state() == State::kConnecting) {
    // The end of a response's headers (trailers after a body change nothing).
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300 && code < 400 && !t.location.empty()) {
      // A redirect that curl goes on to follow. From https it may only lead
      // to https: anyone on the path could answer a plain http request.
      const char* url = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
      if (url != nullptr && StartsNoCase(url, "https:") && StartsNoCase(t.location, "http:")) {
        t.To(State::kDowngraded);
        return 0;
      }
      return len;
    }
    if (code < 200) return len;  // an interim answer
    t.status = code;
    const bool asked = t.from > 0 || !job.ranges.empty();
    if ((code == 200 || (code == 206 && asked)) && (t.lengths || (t.encoded && t.length >= 0))) {
      // Which of them frames the body is anyone's guess; curl takes one, a
      // cache on the path may take the other.
      t.framing = t.lengths ? "Content-Length given twice, or not as a number"
                            : "Content-Length beside Transfer-Encoding";
      t.To(State::kFraming);
      return 0;
    }
    if (code == 200) {
      // The whole body, whatever was asked for: what is held goes.
      t.end = t.length;
      job.no_range = false;
      return Begin(job, {0, t.length, Strong(t.etag), t.modified}) ? len : 0;
    }
    if (code == 206 && !job.ranges.empty()) {
      // The ranges asked for, framed by the answer's own length: the sink
      // reads where its bytes lie.
      t.end = t.length;
      return Begin(job, {0, t.length, Strong(t.etag), t.modified}) ? len : 0;
    }
    if (code == 206 && t.from > 0) {
      // The rest of what is held, from the same version of the resource.
      std::int64_t last = -1, total = -1;
      if (!RangeAnswers(t.range, t.from, last, total)) {
        t.framing = "Content-Range \"" + t.range + "\" does not answer Range bytes=" + std::to_string(t.from) + "-";
        t.To(State::kFraming);
        return 0;
      }
      if (t.length >= 0 && t.length != last + 1 - t.from) {
        t.framing = "Content-Length " + std::to_string(t.length) + " beside Content-Range \"" + t.range + "\"";
        t.To(State::kFraming);
        return 0;
      }
      if ((total >= 0 && body.total >= 0 && total != body.total) || Strong(t.etag) != body.etag ||
          t.modified != body.modified) {
        t.To(State::kRestart);
        return 0;
      }
      t.end = last + 1;
      return Begin(job, {t.from, total >= 0 ? total : body.total, body.etag, body.modified}) ? len : 0;
    }
    // Any other answer: its body is not read.
    t.To(State::kAnswered);
  }
  return len;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self) {
  auto& job = *static_cast<Job*>(self);
  auto& t = job.now;
  Body& body = *job.body;
  Window& w = job.line.window;
  const std::size_t len = size * n;
  w.last_byte = job.limits->now();
  // The body of a failed request is never read.
  if (t.state() != State::kReceiving) return 0;
  if (t.end >= 0 && body.held + static_cast<std::int64_t>(len) > t.end) {
    t.framing = "more bytes than the " + std::to_string(t.end - t.from) + " it announced";
    t.To(State::kFraming);
    return 0;
  }
  if (!job.sink->Ready()) {
    // Handed over again, whole, once the transfer goes on.
    t.To(State::kPaused);
    return CURL_WRITEFUNC_PAUSE;
  }
  bool kept = false;
  try {
    kept = job.sink->Take(data, len);
  } catch (const std::bad_alloc&) {
    kept = false;
  }
  if (!kept) {
    t.To(State::kRefused);
    return 0;
  }
  // Only bytes past the most ever held count, for the stall window as for
  // progress: a server that sends again what is held (ignoring Range, or
  // starting over at each answer) moves nothing, however fast it sends.
  const std::int64_t before = std::max(body.held, job.best);
  body.held += static_cast<std::int64_t>(len);
  w.bytes += std::max<std::int64_t>(body.held - before, 0);
  job.best = std::max(job.best, body.held);
  return len;
}

// Called as a request is about to go out on its connection.
int OnRequest(void* self, char*, char*, int, int) {
  static_cast<Job*>(self)->out = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

Session::Session(const Limit& limits) : limits_(limits) {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  multi_ = ready ? curl_multi_init() : nullptr;
  if (multi_) curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

Session::~Session() {
  while (!jobs_.empty()) Stop(*jobs_.back());
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
  if (multi_) curl_multi_cleanup(multi_);
}

void Session::Start(Job& job) {
  CURL* c = nullptr;
  if (idle_.empty()) {
    c = curl_easy_init();
  } else {
    c = idle_.back();
    idle_.pop_back();
    curl_easy_reset(c);
  }
  job.now = Try();
  job.line = Job::Line();
  auto& t = job.now;
  const Body& body = *job.body;
  job.line.easy = c;
  job.line.window.last_byte = job.line.window.start = limits_.now();
  t.past = job.best + std::max<std::int64_t>(limits_.stall_bytes, 1);
  // What is held is continued when a validator can show that the rest
  // belongs to the same bytes; otherwise the body starts again.
  if (body.held > 0 && !job.no_range && job.ranges.empty() && (!body.etag.empty() || !body.modified.empty())) {
    t.from = body.held;
  }
  ++job.tries;

  curl_easy_setopt(c, CURLOPT_PRIVATE, &job);
  curl_easy_setopt(c, CURLOPT_URL, job.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, DEV_USER_AGENT);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  // Private certificate authorities, named as for the command-line tools:
  // a bundle takes the place of the system's, a folder is searched as well.
  const Authorities cas = TheAuthorities();
  if (!cas.bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, cas.bundle.c_str());  // copied by curl
  if (!cas.folder.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, cas.folder.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, job.line.error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &job);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &job);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &OnRequest);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &job);
  // Over TLS, a request waits for the connection before it rather than open
  // its own, so that HTTP/2 can carry them all on one. One that need not
  // wait its turn goes out on its own connection at once: waiting to learn
  // whether the server multiplexes would cost a server that does not two
  // more round trips (its own TCP and TLS handshakes, after the first).
  curl_easy_setopt(c, CURLOPT_PIPEWAIT, job.in_turn && StartsNoCase(job.url, "https:") ? 1L : 0L);
  const std::string range = job.ranges.empty() ? std::to_string(t.from) + "-" : job.ranges;
  if (t.from > 0 || !job.ranges.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());  // copied by curl
  curl_multi_add_handle(multi_, c);
}

void Session::End(Job& job, CURLcode code) {
  auto& t = job.now;
  CURL* easy = job.line.easy;
  curl_multi_remove_handle(multi_, easy);
  const char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  Ending e;
  e.where = (url != nullptr ? std::string(url) : job.url) + ": ";
  e.complete = code == CURLE_OK;
  if (t.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.status);
  if (code != CURLE_OK) {
    std::string text = job.line.error[0] != '\0' ? std::string(job.line.error) : curl_easy_strerror(code);
    long os_errno = 0;
    if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK) {
      os_errno = 0;
    }
    if (os_errno != 0) {
      // The system's own word ("Connection refused") says more than curl's.
      const std::string general = curl_easy_strerror(code);
      if (text.ends_with(general)) text.resize(text.size() - general.size());
      if (!text.empty() && !text.ends_with(": ")) text += ": ";
      text += std::strerror(static_cast<int>(os_errno));
    }
    e.unreached = UnreachedBy(code, os_errno);
    if (e.unreached == Unreached::kCertificate) {
      text += AuthoritiesUsed();
      e.once = HostPort(url);
    }
    e.error = text;
    e.error_passes = PassingError(code) || (code == CURLE_COULDNT_CONNECT && Reached().contains(HostPort(url)));
  }
  job.out = true;
  idle_.push_back(easy);
  job.line.easy = nullptr;

  const Verdict verdict = Judge(t, e, job.body->held, Course{job.idle, job.busy}, limits_, limits_.now());
  job.fruitless = job.body->held >= t.past ? 0 : job.fruitless + 1;
  job.outcome = verdict.outcome;
  if (verdict.outcome != Outcome::kOk) job.cause = verdict.cause;
  job.once = verdict.once;
  job.unreached = verdict.unreached;
  job.idle = verdict.course.idle;
  job.busy = verdict.course.busy;
  if (verdict.no_range) job.no_range = true;
  if (verdict.again) {
    job.ready = verdict.ready;
    return;
  }
  const bool failed = job.outcome == Outcome::kNoResponse || job.outcome == Outcome::kStatus ||
                      job.outcome == Outcome::kBody;
  // The tries counted are those in a row that moved nothing, as the live
  // line counts them ("retry 2/4") and the limits bound them: a try that
  // moved the body on starts the count again.
  if (failed && job.fruitless > 1) job.cause += " (" + std::to_string(job.fruitless) + " tries)";
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  ended_.push_back(&job);
}

void Session::Add(Job& job) {
  if (job.body == nullptr) {
    job.own = Body();
    job.body = &job.own;
  }
  job.limits = &limits_;
  job.tries = 0;
  job.idle = 0;
  job.fruitless = 0;
  job.best = job.body->held;
  job.out = false;
  job.now = Try();
  job.line = Job::Line();
  job.ready = limits_.now();
  if (!multi_ || kio::HasNul(job.url)) {
    // A URL with a NUL byte would reach curl cut short, naming another address.
    job.outcome = Outcome::kNoResponse;
    job.cause = job.url + ": not a usable URL";
    ended_.push_back(&job);
  } else if (job.body->total > 0 && job.body->held == job.body->total) {
    // All of it is held already: a state written as the last byte came in.
    job.outcome = Outcome::kOk;
    ended_.push_back(&job);
  } else {
    jobs_.push_back(&job);
  }
}

void Session::Stop(Job& job) {
  if (job.line.easy != nullptr) {
    curl_multi_remove_handle(multi_, job.line.easy);
    idle_.push_back(job.line.easy);
    job.line.easy = nullptr;
  }
  job.outcome = Outcome::kStopped;
  std::erase(jobs_, &job);
  std::erase(ended_, &job);
}

Job* Session::Next(const std::function<bool()>& tick) {
  const milliseconds second(1000);
  for (;;) {
    if (!ended_.empty()) {
      Job* job = ended_.front();
      ended_.erase(ended_.begin());
      return job;
    }
    if (!tick()) return nullptr;
    // Tries that are due go out; a job's first waits for the request of the
    // job before it.
    auto now = limits_.now();
    bool open = true;
    for (Job* job : jobs_) {
      if (job->line.easy == nullptr && (job->out || open || !job->in_turn) && now >= job->ready) Start(*job);
      open = open && job->out;
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Job* job = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &job);
      End(*job, msg->data.result);
    }
    // Waiting transfers go on once their sink is ready; stalled ones end.
    now = limits_.now();
    std::vector<Job*> stalled;
    for (Job* job : jobs_) {
      if (job->line.easy == nullptr || job->now.state() != State::kPaused || !job->sink->Ready()) continue;
      job->now.To(State::kReceiving);
      job->line.window = {now, now, 0};
      curl_easy_pause(job->line.easy, CURLPAUSE_CONT);
    }
    for (Job* job : jobs_) {
      if (job->line.easy == nullptr || job->now.state() == State::kPaused) continue;
      const StallCheck check = Stall(job->line.window, limits_, now);
      if (check.stalled) {
        // A try that has ended otherwise (an answer whose body is not
        // read, say) ends as it did.
        const State at = job->now.state();
        if (at == State::kConnecting || at == State::kReceiving) {
          job->now.To(check.slow ? State::kTrickled : State::kStalled);
        }
        stalled.push_back(job);
      } else if (check.renew) {
        job->line.window.start = now;
        job->line.window.bytes = 0;
      }
    }
    for (Job* job : stalled) End(*job, CURLE_OPERATION_TIMEDOUT);
    // Until the next try is due, a transfer may stall, or a second passes.
    auto wait = second;
    open = true;
    for (Job* job : jobs_) {
      const bool running = job->line.easy != nullptr;
      if (!running && (job->out || open || !job->in_turn)) {
        wait = std::min(wait, std::chrono::ceil<milliseconds>(job->ready - now));
      } else if (running && job->now.state() != State::kPaused) {
        wait = std::min(wait, UntilStall(job->line.window, limits_, now));
      }
      open = open && job->out;
    }
    if (!ended_.empty()) continue;
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<milliseconds>(wait, milliseconds(0)).count()), nullptr);
  }
}

Outcome Session::Fetch(Job& job, const std::function<bool()>& tick) {
  Add(job);
  if (Next(tick) == nullptr) Stop(job);
  return job.outcome;
}

Session& Pool(const Limit& limits) {
  // The session ends with the program, after its last transfer, and then
  // curl's global state that every session's first use set up: nothing of
  // either is left behind for a leak check to find.
  struct Global {
    ~Global() { curl_global_cleanup(); }
  };
  struct Ending : Global {
    explicit Ending(const Limit& limits) : session(limits) {}
    Session session;  // ended before Global
  };
  static Ending pool(limits);
  return pool.session;
}

}  // namespace transfer
