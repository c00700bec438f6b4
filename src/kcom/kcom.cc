#include "kcom/kcom.h"

#include <curl/curl.h>

#include <cstdio>
#include <new>
#include <optional>

#include "kcom/page.h"
#include "ksign/ksign.h"

namespace kcom {

Limit& Limits() {
  static Limit limit;
  return limit;
}

namespace {

using Clock = std::chrono::steady_clock;

// Where a request ended: with a 200 response read whole, without any
// response, with a response of another status, or inside the body of a 200
// response (the body could not be read or could not be kept).
enum class Outcome { kOk, kNoResponse, kStatus, kBody };

// Takes the body as it arrives; false stops the transfer.
using Sink = std::function<bool(const char* data, std::size_t size)>;

// One curl handle, reused for every request of one operation so that its
// connection and buffers serve all pieces of a package.
class Session {
 public:
  Session() : curl_(curl_easy_init()) {}
  ~Session() {
    if (curl_) curl_easy_cleanup(curl_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Outcome Fetch(const std::string& url, const Sink& sink);

 private:
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self);
  static int OnTick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* curl_;
  // State of the request under way, reset by Fetch.
  const Sink* sink_ = nullptr;
  Clock::time_point last_byte_;
  bool location_ = false;  // the response being read names a Location
  bool arrived_ = false;   // the response that ends the redirects has its headers
  long status_ = 0;        // its status code
  bool body_ = false;      // its body has begun
  bool refused_ = false;   // its status is not 200, so its body is not taken
  bool sink_failed_ = false;
};

void InitOnce() {
  static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)done;
}

std::size_t Session::OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* s = static_cast<Session*>(self);
  const std::size_t len = size * n;
  s->last_byte_ = Clock::now();
  std::string_view line(data, len);
  auto starts = [&](std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (starts("http/")) {
    s->location_ = false;
  } else if (starts("location:")) {
    s->location_ = true;
  } else if (line == "\r\n" || line == "\n") {
    // The end of one response's headers. An interim answer (1xx) or a
    // redirect that curl goes on to follow is not the response yet.
    long code = 0;
    curl_easy_getinfo(s->curl_, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code < 200 || (code >= 300 && code < 400 && s->location_);
    if (!interim) {
      s->arrived_ = true;
      s->status_ = code;
    }
  }
  return len;
}

std::size_t Session::OnBody(char* data, std::size_t size, std::size_t n, void* self) {
  auto* s = static_cast<Session*>(self);
  const std::size_t len = size * n;
  s->last_byte_ = Clock::now();
  if (!s->body_) {
    s->body_ = true;
    long code = 0;
    curl_easy_getinfo(s->curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      // The body of a failed request is never read.
      s->refused_ = true;
      return 0;
    }
  }
  bool kept = false;
  try {
    kept = (*s->sink_)(data, len);
  } catch (const std::bad_alloc&) {
    kept = false;
  }
  if (!kept) {
    s->sink_failed_ = true;
    return 0;
  }
  return len;
}

int Session::OnTick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Session*>(self);
  return Clock::now() - s->last_byte_ > Limits().stall ? 1 : 0;
}

Outcome Session::Fetch(const std::string& url, const Sink& sink) {
  // A URL with a NUL byte would reach curl cut short, naming another address.
  if (!curl_ || kio::HasNul(url)) return Outcome::kNoResponse;
  sink_ = &sink;
  last_byte_ = Clock::now();
  location_ = arrived_ = body_ = refused_ = sink_failed_ = false;
  status_ = 0;

  CURL* c = curl_;
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Limits().connect.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Session::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Session::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Session::OnTick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(c);
  sink_ = nullptr;

  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    return code == 200 ? Outcome::kOk : Outcome::kStatus;
  }
  if (refused_) return Outcome::kStatus;
  if (body_ || sink_failed_) return Outcome::kBody;
  if (arrived_) return status_ == 200 ? Outcome::kBody : Outcome::kStatus;
  return Outcome::kNoResponse;
}

}  // namespace

std::pair<std::string, kio::Error> Gettxt(std::string_view url, std::string_view id) {
  InitOnce();
  PageReader& pages = Pages();
  pages.Start();
  Outcome outcome;
  {
    Session session;
    outcome = session.Fetch(std::string(url), [&](const char* data, std::size_t size) {
      return pages.Add(std::string_view(data, size));
    });
  }
  switch (outcome) {
    case Outcome::kNoResponse:
      return {"", kio::Error("get fail")};
    case Outcome::kStatus:
      return {"", kio::Error("200 fail")};
    case Outcome::kBody:
      return {"", kio::Error("parse fail")};
    case Outcome::kOk:
      break;
  }
  return pages.Text(id);
}

kio::Error Download(std::string_view base, std::string_view name, std::int64_t count,
                    std::string_view path, double& progress, const Watch& watch, const Expect& expect) {
  progress = 0.0;
  std::string root(base);
  if (root.empty() || root.back() != '/') root += '/';
  const std::string final_path(path);
  const std::string part_path = final_path + ".part";
  auto [opened, open_err] = kio::Open(part_path, "w");
  if (open_err) return kio::Error("file creation fail");
  // A named variable, not the structured binding: older clang cannot capture those.
  kio::File file = std::move(opened);
  // A file that is not what the catalogue declares is never kept, not even
  // as a ".part" to go on from.
  auto refuse = [&] {
    file.Close();
    std::remove(part_path.c_str());
    return kio::Error("integrity fail");
  };
  // Hashed as the bytes are written, so the joined file needs no second pass.
  std::optional<ksign::Sha256> hash;
  if (!expect.sha256.empty()) hash.emplace();
  Transfer moved{0, count, 0};
  bool too_long = false;

  if (count > 0) {
    InitOnce();
    Session session;
    const Sink sink = [&](const char* data, std::size_t size) {
      if (expect.size >= 0 && static_cast<std::uint64_t>(size) >
                                  static_cast<std::uint64_t>(expect.size - moved.bytes)) {
        too_long = true;
        return false;
      }
      auto [rest, err] = kio::Write(file, kio::AsBytes(std::string_view(data, size)));
      if (err) return false;
      if (hash) hash->Update(kio::AsBytes(std::string_view(data, size)));
      moved.bytes += static_cast<std::int64_t>(size);
      if (watch) watch(moved);
      return true;
    };
    for (std::int64_t i = 0; i < count; ++i) {
      progress = static_cast<double>(i) / static_cast<double>(count);
      moved.piece = i;
      if (watch) watch(moved);
      std::string url = root;
      url += name;
      url += '.';
      url += std::to_string(i);
      const Outcome outcome = session.Fetch(url, sink);
      if (too_long) return refuse();
      switch (outcome) {
        case Outcome::kNoResponse:
          return kio::Error("download fail");
        case Outcome::kStatus:
          return kio::Error("connection fail");
        case Outcome::kBody:
          return kio::Error("writing fail");
        case Outcome::kOk:
          break;
      }
    }
  }
  if (expect.size >= 0 && moved.bytes != expect.size) return refuse();
  if (hash && kio::Bprint(hash->Finish()) != expect.sha256) return refuse();
  if (file.Close()) return kio::Error("writing fail");
  if (std::rename(part_path.c_str(), final_path.c_str()) != 0) {
    return kio::Error("file creation fail");
  }
  progress = 2.0;
  return kio::Error();
}

}  // namespace kcom
