#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>

namespace devtest {

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return out;
}

namespace fs = std::filesystem;

// What the request handlers and the test's thread share. mu guards the plain members; sent and
// stopping are atomic and may be read without it. Handlers and body providers hold it through a
// shared_ptr, so it lasts as long as an answer that still uses it.
struct ServerState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stopping{false};  // set under mu, so that waiters wake
  std::map<std::string, std::vector<Reply>> replies;
  std::map<std::string, std::size_t> asked;  // requests so far, per scripted path
  fs::path folder;
  Reply folder_how;
  // One entry in each list per request, added under one lock, so the same index names the same
  // request in all three.
  std::vector<std::string> requests, ranges, agents;
  std::atomic<std::int64_t> sent{0};
  std::set<int> ports;  // the client ports that requests came from
  int busy = 0, busiest = 0;

  // Blocks until Stop: how a stalled answer behaves.
  void WaitForStop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping.load(); });
  }
};

namespace {

// The path part of a request target; a proxy request names a whole URL.
std::string LocalPath(const std::string& path) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (path.starts_with(scheme)) {
      // The search starts after the scheme's own slashes: a host followed by /a gives "/a", and a
      // bare host gives "/".
      std::size_t slash = path.find('/', scheme.size());
      return slash == std::string::npos ? "/" : path.substr(slash);
    }
  }
  return path;
}

// Reads `length` bytes of a body from `offset` into the sink; false on failure.
using BodyReader = std::function<bool(std::size_t offset, std::size_t length, httplib::DataSink& sink)>;

// The first and last byte that "Range: bytes=FIRST-[LAST]" asks of a body of
// `size` bytes; false for any other form, which is answered with the whole body.
bool AskedRange(const std::string& header, std::int64_t size, std::int64_t& first, std::int64_t& last) {
  if (!header.starts_with("bytes=")) return false;
  const std::size_t dash = header.find('-');
  if (dash == std::string::npos || header.find(',') != std::string::npos) return false;
  const std::string a = header.substr(6, dash - 6), b = header.substr(dash + 1);
  // A suffix form such as bytes=-500 has no first byte and is refused here; an empty end passes,
  // as it means the rest of the body.
  if (a.empty() || a.find_first_not_of("0123456789") != std::string::npos ||
      b.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  first = std::stoll(a);
  // Of a 1000 byte body, "bytes=100-" gives 100 to 999 and "bytes=100-4999" the same, as the end
  // is clamped. The start is not: the caller answers one past the end with 416.
  last = b.empty() ? size - 1 : std::min<std::int64_t>(std::stoll(b), size - 1);
  return true;
}

// The ranges of "Range: bytes=A-B,C-D,..." (two or more, each with both
// ends, within a body of `size` bytes); false for any other form.
bool AskedRanges(const std::string& header, std::int64_t size, std::vector<std::pair<std::int64_t, std::int64_t>>& out) {
  if (!header.starts_with("bytes=") || header.find(',') == std::string::npos) return false;
  std::stringstream list(header.substr(6));
  for (std::string one; std::getline(list, one, ',');) {
    const std::size_t dash = one.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == one.size() ||
        one.find_first_not_of("0123456789-") != std::string::npos) {
      return false;
    }
    const std::int64_t first = std::stoll(one.substr(0, dash)), last = std::stoll(one.substr(dash + 1));
    // One range out of bounds refuses the whole header. Ranges already put in out remain there, so
    // out means something only when this returns true.
    if (last < first || last >= size) return false;
    out.emplace_back(first, last);
  }
  return true;
}

// Answers with `size` bytes of body read through `read`: the part that a
// Range asks for when `how.ranges` allows, the whole otherwise, cut or
// stalled after so many bytes of this answer as `how` says.
void SendBody(const std::shared_ptr<ServerState>& keep, const std::string& range_header,
              httplib::Response& res, std::int64_t size, BodyReader read, const Reply& how) {
  std::vector<std::pair<std::int64_t, std::int64_t>> several;
  // Only a plain 200 is split: a redirect or error page goes out whole, whatever Range was sent.
  if (how.ranges && how.multipart && res.status == 200 && AskedRanges(range_header, size, several)) {
    // Small enough to be made whole in memory: the parts, each with its
    // own headers, between boundaries.
    const std::string boundary = "part-boundary-3f9a";
    std::string body;
    httplib::DataSink into;
    into.write = [&body](const char* data, std::size_t n) {
      body.append(data, n);
      return true;
    };
    for (const auto& [first, last] : several) {
      // Counts from 0, so parts_again 0 sends each part once and 2 sends it three times.
      for (int again = 0; again <= how.parts_again; ++again) {
        body += "\r\n--" + boundary + "\r\nContent-Type: " + how.content_type + "\r\nContent-Range: bytes " +
                std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size) + "\r\n\r\n";
        if (!read(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1), into)) return;
      }
    }
    body += "\r\n--" + boundary + "--\r\n" + how.epilogue;
    keep->sent += static_cast<std::int64_t>(body.size());
    res.status = 206;
    res.set_content(body, "multipart/byteranges; boundary=" + boundary);
    return;
  }
  // An empty body gives last = -1, which the end of this function tells apart from a body of one
  // byte (0 to 0).
  std::int64_t first = 0, last = size - 1;
  if (how.ranges && res.status == 200 && AskedRange(range_header, size, first, last)) {
    if (first >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                        "/" + std::to_string(size));
  }
  // Copied out of how, because the library calls the provider below after this function has
  // returned and how may be gone.
  const std::int64_t cut = how.cut_after, stall = how.stall_after, rate = how.rate;
  // When this answer's body began, for its rate.
  auto began = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  // `offset` counts the bytes of this answer; false once the cut or stall
  // point is reached, which closes the connection.
  auto send = [keep, read, first, cut, stall, rate, began](std::size_t offset, std::size_t length,
                                                           httplib::DataSink& sink) {
    // With cut at 1000, a call for 300 bytes at offset 900 has end 1200 lowered to 1000: 100 bytes
    // go out and the return of false drops the connection.
    std::int64_t end = static_cast<std::int64_t>(offset + length);
    if (cut >= 0) end = std::min(end, cut);
    if (stall >= 0) end = std::min(end, stall);
    if (rate > 0) {
      // Blocks of 20 ms, each sent when the rate allows it: a byte at a
      // time at a trickle.
      if (!*began) *began = std::chrono::steady_clock::now();
      // At 1000 bytes a second a block is 20 bytes; below 50 a second the division would give 0,
      // hence at least 1. The moment to send is reckoned from the start of the body, so late
      // wake-ups do not add up: offset 2000 is due 2 s in.
      end = std::min(end, static_cast<std::int64_t>(offset) + std::max<std::int64_t>(rate / 50, 1));
      std::this_thread::sleep_until(**began + std::chrono::microseconds(static_cast<std::int64_t>(offset) *
                                                                         1'000'000 / rate));
    }
    const std::int64_t n = end - static_cast<std::int64_t>(offset);
    if (n > 0) {
      if (!read(static_cast<std::size_t>(first) + offset, static_cast<std::size_t>(n), sink)) return false;
      keep->sent += n;
    }
    if (stall >= 0 && end == stall) {
      keep->WaitForStop();
      return false;
    }
    return cut < 0 || end < cut;
  };
  if (how.chunked) {
    res.set_chunked_content_provider(how.content_type, [size, send](std::size_t offset, httplib::DataSink& sink) {
      if (static_cast<std::int64_t>(offset) >= size) {
        sink.done();
        return true;
      }
      // Small chunks, so that a body really arrives in several.
      return send(offset, std::min<std::size_t>(static_cast<std::size_t>(size) - offset, 4096), sink);
    });
  } else if (last >= first) {
    res.set_content_provider(static_cast<std::size_t>(last - first + 1), how.content_type, send);
  } else {
    res.set_content("", how.content_type);
  }
}

void Answer(const std::shared_ptr<ServerState>& keep, const std::string& range, const Reply& r,
            httplib::Response& res) {
  std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
  if (r.stall_headers) {
    keep->WaitForStop();
    return;
  }
  res.status = r.status;
  if (!r.location.empty()) res.set_header("Location", r.location);
  if (!r.etag.empty()) res.set_header("ETag", r.etag);
  if (!r.last_modified.empty()) res.set_header("Last-Modified", r.last_modified);
  if (!r.retry_after.empty()) res.set_header("Retry-After", r.retry_after);
  if (r.endless) {
    // Runs until Stop, or until the client goes away and the write fails; the reply's body, cut
    // and rate play no part.
    res.set_chunked_content_provider(r.content_type, [keep](std::size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'x');
      return !keep->stopping && sink.write(block.data(), block.size());
    });
    return;
  }
  // The provider runs after the handler has returned and its Reply is gone, so the bytes go into a
  // shared copy that the reader owns.
  const auto body = std::make_shared<const std::string>(r.body);
  SendBody(keep, range, res, static_cast<std::int64_t>(body->size()),
           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
             return sink.write(body->data() + offset, length);
           },
           r);
}

// A file below `folder`, streamed in blocks, with the validators a web server
// gives it; 404 for anything else.
void ServeFile(const std::shared_ptr<ServerState>& keep, const fs::path& folder, Reply how,
               const std::string& path, const std::string& range, httplib::Response& res) {
  std::this_thread::sleep_for(std::chrono::milliseconds(how.delay_ms));
  // "/a/../b.html" becomes "b.html"; a path that climbs out of the folder keeps a leading ".." and
  // gets the 404 below, as does every path while no folder is set.
  fs::path rel = fs::path(path).relative_path().lexically_normal();
  std::error_code ec;
  if (folder.empty() || rel.empty() || *rel.begin() == ".." ||
      !fs::is_regular_file(folder / rel, ec)) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  int fd = ::open((folder / rel).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    res.status = 404;
    return;
  }
  char date[64];
  std::tm tm{};
  ::gmtime_r(&st.st_mtime, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  res.status = 200;
  res.set_header("Last-Modified", date);
  // A file changed in size or time gets a new tag: 10 bytes saved at second 1700000000 and 5 ns
  // give "10-1700000000.5".
  res.set_header("ETag", "\"" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec) + "\"");
  how.content_type = rel.extension() == ".html" ? "text/html" : "application/octet-stream";
  // The descriptor is closed when the last copy of the reader goes, which is after the library has
  // finished with the response.
  auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  auto buf = std::make_shared<std::vector<char>>(1 << 20);
  SendBody(keep, range, res, st.st_size,
           [file, buf](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
             // One call may ask for more than the 1 MiB buffer holds, so the bytes go in rounds.
             // If the file has shrunk since fstat, pread returns 0 and the answer is broken off,
             // as the promised length cannot be met.
             while (length > 0) {
               ssize_t n = ::pread(*file, buf->data(), std::min(length, buf->size()),
                                   static_cast<off_t>(offset));
               if (n <= 0 || !sink.write(buf->data(), static_cast<std::size_t>(n))) return false;
               offset += static_cast<std::size_t>(n);
               length -= static_cast<std::size_t>(n);
             }
             return true;
           },
           how);
}

// Runs a program with its standard output into `out_fd` (or left as it is
// when -1) and its standard error silenced; returns its process id.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& cwd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Finds the program through PATH. The result is an error number, not -1, and the caller has to
  // wait for the child.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Makes key.pem and cert.pem in `dir`: a self-signed certificate for 127.0.0.1.
void MakeCertificate(const fs::path& dir) {
  // The key is written without a passphrase, so the server can load it unattended. The address
  // stands in subjectAltName because clients check an IP address against that field.
  pid_t gen = Spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "key.pem", "-out",
                     "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"},
                    dir, -1);
  int status = 0;
  ::waitpid(gen, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("openssl req failed");
  }
}

// A fresh private folder for keys.
fs::path KeyDir() {
  std::string templ = (fs::temp_directory_path() / "dev-tls-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

}  // namespace

// Everything is set up before the listening thread starts, and the constructor returns only once
// the server runs, so Url and Stop work at once. Throws when the certificate cannot be made or the
// port cannot be bound.
TestServer::TestServer(int port, bool tls, bool in_turn, const std::function<void(TestServer&)>& before)
    : shared_(std::make_shared<ServerState>()) {
  if (tls) {
    keys_ = KeyDir();
    MakeCertificate(keys_);
    server_ = std::make_unique<httplib::SSLServer>((keys_ / "cert.pem").c_str(), (keys_ / "key.pem").c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // In turn means one thread and one request per connection: a kept-alive connection would
  // otherwise hold the only thread while other clients wait.
  server_->set_keep_alive_max_count(in_turn ? 1 : 100000);
  server_->set_keep_alive_timeout(1);
  // A stalled answer holds its thread until Stop, and clients try again.
  server_->new_task_queue = [in_turn] { return new httplib::ThreadPool(in_turn ? 1 : 64); };
  std::shared_ptr<ServerState> s = shared_;
  server_->Get(".*", [s](const httplib::Request& req, httplib::Response& res) {
    std::optional<Reply> reply;
    fs::path folder;
    Reply how;
    const std::string path = LocalPath(req.path);
    const std::string range = req.get_header_value("Range");
    // Ranges are answered here, as each reply says, not by the library.
    const_cast<httplib::Request&>(req).ranges.clear();
    {
      std::lock_guard lock(s->mu);
      s->requests.push_back(req.target);
      s->ranges.push_back(range);
      s->agents.push_back(req.get_header_value("User-Agent"));
      s->ports.insert(req.remote_port);
      // The count covers the handler, its delay and header stall included, but not a body that a
      // provider streams afterwards.
      s->busiest = std::max(s->busiest, ++s->busy);
      if (auto it = s->replies.find(path); it != s->replies.end()) {
        const std::size_t n = s->asked[path]++;
        // With three replies, requests get numbers 0, 1, 2, 2 and so on: the last one repeats. A
        // script therefore needs at least one reply.
        reply = it->second[std::min(n, it->second.size() - 1)];
      }
      // Copied under the lock, as the answer itself may take seconds and must not hold up other
      // requests or the test.
      folder = s->folder;
      how = s->folder_how;
    }
    if (reply) {
      Answer(s, range, *reply, res);
    } else {
      ServeFile(s, folder, how, path, range, res);
    }
    std::lock_guard lock(s->mu);
    --s->busy;
  });
  // Runs while nothing listens yet, so what it sets is in place for the first request. The port is
  // not chosen yet, so Url is of no use in it.
  if (before) before(*this);
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Stop only works on a running server; wait until it runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  Stop();
  std::error_code ec;
  if (!keys_.empty()) fs::remove_all(keys_, ec);
}

void TestServer::Stop() {
  {
    // Set under the lock: otherwise a waiter could test the flag, miss the notify and then sleep
    // for good.
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  // Comes after the wake-up, since a handler still in WaitForStop would keep its pool thread from
  // ending.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::Url(std::string_view path) const {
  return (keys_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_) + "/" + std::string(path);
}

void TestServer::Set(const std::string& path, Reply reply) { Script(path, {std::move(reply)}); }

void TestServer::Script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(shared_->mu);
  shared_->replies[path] = std::move(replies);
  shared_->asked[path] = 0;
}

void TestServer::Chain(const std::string& prefix, int hops, const std::string& target) {
  for (int i = 0; i < hops; ++i) {
    Reply r;
    r.status = 302;
    r.body = "moved";  // a body the client must skip, not take for the page
    // With prefix "r" and 3 hops, /r0 leads to /r1, /r1 to /r2 and /r2 to target; 0 hops set
    // nothing.
    r.location = i + 1 < hops ? Url(prefix + std::to_string(i + 1)) : target;
    Set("/" + prefix + std::to_string(i), r);
  }
}

void TestServer::ServeFolder(fs::path dir, const Reply& how) {
  std::lock_guard lock(shared_->mu);
  shared_->folder = std::move(dir);
  shared_->folder_how = how;
}

std::vector<std::string> TestServer::Requests() const {
  std::lock_guard lock(shared_->mu);
  return shared_->requests;
}

std::vector<std::string> TestServer::Ranges() const {
  std::lock_guard lock(shared_->mu);
  return shared_->ranges;
}

std::vector<std::string> TestServer::Agents() const {
  std::lock_guard lock(shared_->mu);
  return shared_->agents;
}

std::int64_t TestServer::BytesSent() const { return shared_->sent; }

int TestServer::Connections() const {
  std::lock_guard lock(shared_->mu);
  // A kept-alive connection keeps its client port, so distinct ports stand for connections; a port
  // used again later counts once.
  return static_cast<int>(shared_->ports.size());
}

int TestServer::Busiest() const {
  std::lock_guard lock(shared_->mu);
  return shared_->busiest;
}

namespace {

int ListenLoopback(int port, int* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind on 127.0.0.1 failed");
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int UnusedPort() {
  int port = 0;
  ::close(ListenLoopback(0, &port));
  return port;
}

RawServer::RawServer(std::string answer)
    : RawServer([answer](const std::string&, const std::string&) { return answer; }) {}

// Serves one connection at a time on its own thread: reads a request, passes its path and Range
// value to the responder, sends the returned bytes untouched and closes. The responder must
// therefore write status line and headers itself, and it runs on this thread, not the test's.
RawServer::RawServer(Responder answer) : answer_(std::move(answer)) {
  listen_fd_ = ListenLoopback(0, &port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Take the request (its headers, or whatever has come within a
      // moment), then answer.
      std::string request;
      char buf[4096];
      for (pollfd c{fd, POLLIN, 0}; request.find("\r\n\r\n") == std::string::npos && ::poll(&c, 1, 1000) > 0;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string path, range;
      if (const std::size_t sp = request.find(' '); sp != std::string::npos) {
        // Between the first two spaces: in "GET /a HTTP/1.1" these are at 3 and 6, so the 2
        // characters from 4 are "/a".
        path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      }
      for (std::size_t at = request.find("\r\n"); at != std::string::npos; at = request.find("\r\n", at + 2)) {
        const std::string line = request.substr(at + 2, request.find("\r\n", at + 2) - at - 2);
        // Header names ignore case. The 7 characters are the name, colon and one space, so "Range:
        // bytes=0-9" yields "bytes=0-9".
        if (line.size() > 7 && strncasecmp(line.c_str(), "range: ", 7) == 0) range = line.substr(7);
      }
      const std::string answer = answer_(path, range);
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
}

RawServer::~RawServer() {
  stop_ = true;
  // The thread polls the listening socket, so it has to end before the socket closes.
  thread_.join();
  ::close(listen_fd_);
}

std::string RawServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

// Runs openssl s_server with -WWW, which serves the files of its working folder, here dir. The
// port is picked beforehand, as it goes on the command line.
TlsServer::TlsServer(const fs::path& dir) {
  keys_ = KeyDir();
  MakeCertificate(keys_);
  port_ = UnusedPort();
  // Its output goes to a file: a closed pipe would end it at its next line.
  const fs::path said = keys_ / "said.txt";
  int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot make " + said.string());
  pid_ = Spawn({"openssl", "s_server", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port_),
                "-cert", (keys_ / "cert.pem").string(), "-key", (keys_ / "key.pem").string()},
               dir, out);
  ::close(out);
  // s_server says ACCEPT once it listens.
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    std::string text(static_cast<std::size_t>(fs::file_size(said, ec)), '\0');
    if (int fd = ::open(said.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(fd, text.data(), text.size()))));
      ::close(fd);
    }
    if (text.find("ACCEPT") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // A constructor that throws gets no destructor call, so the child has to be killed and reaped
  // before this.
  throw std::runtime_error("openssl s_server did not start");
}

TlsServer::~TlsServer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  std::error_code ec;
  fs::remove_all(keys_, ec);
}

std::string TlsServer::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

}  // namespace devtest
