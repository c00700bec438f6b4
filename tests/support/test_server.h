// A loopback HTTP server for tests, demos and benchmarks, running in its own
// threads. Each path can be scripted: status, body, chunked or not, a
// Location, a connection that closes or stalls partway, an endless body.
// Paths without a script are served from a folder, when one is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace devtest {

struct ServerState;  // the scripts and requests, shared with the server's threads

// How the server answers one path.
struct Reply {
  int status = 200;
  std::string body;
  std::string location;          // sent as Location when not empty
  std::string etag;              // sent as ETag when not empty
  std::string last_modified;     // sent as Last-Modified when not empty
  std::string retry_after;       // sent as Retry-After when not empty
  bool ranges = true;            // a 200's body answers "Range: bytes=N-[M]" with 206
  bool multipart = false;        // and "Range: bytes=A-B,C-D,..." with a 206 multipart/byteranges
                                 // body (otherwise several ranges get the whole body)
  int parts_again = 0;           // each part of such a body sent so many times more (a server that repeats)
  std::string epilogue;          // bytes sent after its closing delimiter
  bool chunked = false;          // chunked transfer instead of Content-Length (no ranges)
  std::int64_t cut_after = -1;   // close the connection after this many bytes of the answer's body
  std::int64_t stall_after = -1; // after this many, send nothing more, until Stop
  bool stall_headers = false;    // answer nothing at all, until Stop
  bool endless = false;          // the body repeats without end (chunked)
  std::int64_t rate = 0;         // body bytes a second at most; 0 for no limit
  int delay_ms = 0;              // the wait before the answer
  std::string content_type = "text/html";
};

// An empty answer with `status` that sends the client to `location`.
inline Reply Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.location = std::move(location);
  return r;
}

// Bytes that differ from place to place, and from salt to salt, so that a
// body joined or continued at a wrong offset shows.
inline std::string Pattern(std::size_t size, int salt = 0) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + salt) & 0xff);
  return s;
}

// The SHA-256 of `data` as 64 lowercase hex digits, as a catalogue declares it.
std::string Sha256(std::string_view data);

class TestServer {
 public:
  // Listens on 127.0.0.1 at `port`, or at a free port when it is 0; with
  // `tls`, over https with a fresh self-signed certificate (see CaFile).
  // With `in_turn`, one connection is served at a time, in the order they
  // were made, and closed after its answer: Requests() then lists requests
  // in the order the client made their connections, which the threads of a
  // server serving several at once could swap.
  // `before`, when given, scripts the server before it listens: a client
  // that is already trying again (a server restarting) then never meets it
  // unscripted.
  explicit TestServer(int port = 0, bool tls = false, bool in_turn = false,
                      const std::function<void(TestServer&)>& before = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" (or https) followed by `path` (given without its first "/").
  std::string Url(std::string_view path = "") const;
  // The certificate of a TLS server: the one trust anchor that accepts it.
  std::filesystem::path CaFile() const { return keys_ / "cert.pem"; }

  // Scripts the answer for `path` ("/list.html").
  void Set(const std::string& path, Reply reply);
  // Scripts the answers for `path` in turn; the last one answers every later request.
  void Script(const std::string& path, std::vector<Reply> replies);
  // `hops` redirects from "/<prefix>0" through "/<prefix>1", ... on to `target`
  // (a full URL), each with status 302.
  void Chain(const std::string& prefix, int hops, const std::string& target);
  // Serves the files below `dir` for paths that have no script, with ETag,
  // Last-Modified and Range answers, as `how` says (its cut_after, rate and
  // delay_ms): like a host that limits each connection's rate, say.
  void ServeFolder(std::filesystem::path dir, const Reply& how = {});

  // The request targets received so far, in order. A request that came
  // through as a proxy request keeps its absolute form ("http://host/path").
  std::vector<std::string> Requests() const;
  // The Range header of each of those requests, "" where there was none.
  std::vector<std::string> Ranges() const;
  // The User-Agent header of each of those requests, "" where there was none.
  std::vector<std::string> Agents() const;
  // The body bytes sent so far, in all answers.
  std::int64_t BytesSent() const;
  // The client connections that have made requests so far, and the most
  // requests that were being answered at once (a scripted delay_ms holds
  // one in its answer).
  int Connections() const;
  int Busiest() const;

  // Releases stalled answers and stops listening; the destructor calls it.
  void Stop();

 private:
  std::shared_ptr<ServerState> shared_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::filesystem::path keys_;
  int port_ = 0;
};

// Answers every connection on 127.0.0.1 with bytes of the test's own, then
// closes it: what no HTTP library will send, such as bytes that are not HTTP
// or an answer whose framing contradicts itself. One connection at a time.
class RawServer {
 public:
  // The bytes that answer a request for `path` (the request target) with
  // this Range header ("" for none).
  using Responder = std::function<std::string(const std::string& path, const std::string& range)>;
  explicit RawServer(std::string answer);
  explicit RawServer(Responder answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path = "") const;

 private:
  Responder answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// `openssl s_server -WWW` on 127.0.0.1 with a fresh self-signed certificate,
// serving the files below `dir`: a TLS peer that no default trust accepts.
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // "https://127.0.0.1:PORT/" followed by `path`.
  std::string Url(std::string_view path = "") const;

 private:
  std::filesystem::path keys_;
  int pid_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (just now).
int UnusedPort();

}  // namespace devtest
