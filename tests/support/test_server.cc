#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

namespace devtest {

namespace fs = std::filesystem;

struct ServerState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stopping{false};  // set under mu, so that waiters wake
  std::map<std::string, Reply> replies;
  fs::path folder;
  std::vector<std::string> requests;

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
      std::size_t slash = path.find('/', scheme.size());
      return slash == std::string::npos ? "/" : path.substr(slash);
    }
  }
  return path;
}

void Answer(const std::shared_ptr<ServerState>& keep, const Reply& r, httplib::Response& res) {
  if (r.stall_headers) {
    keep->WaitForStop();
    return;
  }
  res.status = r.status;
  if (!r.location.empty()) res.set_header("Location", r.location);
  const auto body = std::make_shared<const std::string>(r.body);
  const std::int64_t cut = r.cut_after, stall = r.stall_after;
  // Sends body bytes from `offset` on, at most up to the cut or stall point;
  // false once that point is reached, which closes the connection.
  auto send = [body, cut, stall, keep](std::size_t offset, std::size_t length,
                                       httplib::DataSink& sink) {
    std::size_t end = std::min(body->size(), offset + length);
    if (cut >= 0) end = std::min<std::size_t>(end, static_cast<std::size_t>(cut));
    if (stall >= 0) end = std::min<std::size_t>(end, static_cast<std::size_t>(stall));
    if (end > offset && !sink.write(body->data() + offset, end - offset)) return false;
    if (stall >= 0 && end == static_cast<std::size_t>(stall)) {
      keep->WaitForStop();
      return false;
    }
    return cut < 0 || end < static_cast<std::size_t>(cut);
  };
  if (r.endless) {
    res.set_chunked_content_provider(r.content_type, [keep](std::size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'x');
      return !keep->stopping && sink.write(block.data(), block.size());
    });
  } else if (r.chunked) {
    res.set_chunked_content_provider(
        r.content_type, [body, send](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          // Small chunks, so that a body really arrives in several.
          return send(offset, std::min<std::size_t>(body->size() - offset, 4096), sink);
        });
  } else if (cut >= 0 || stall >= 0) {
    res.set_content_provider(body->size(), r.content_type, send);
  } else {
    res.set_content(*body, r.content_type);
  }
}

// A file below `folder`, streamed in blocks; 404 for anything else.
void ServeFile(const fs::path& folder, const std::string& path, httplib::Response& res) {
  fs::path rel = fs::path(path).relative_path().lexically_normal();
  std::error_code ec;
  if (folder.empty() || rel.empty() || *rel.begin() == ".." ||
      !fs::is_regular_file(folder / rel, ec)) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  int fd = ::open((folder / rel).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    res.status = 404;
    return;
  }
  auto size = static_cast<std::size_t>(fs::file_size(folder / rel, ec));
  std::string type = rel.extension() == ".html" ? "text/html" : "application/octet-stream";
  auto buf = std::make_shared<std::vector<char>>(1 << 20);
  res.set_content_provider(
      size, type,
      [fd, buf](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        ssize_t n = ::pread(fd, buf->data(), std::min(length, buf->size()),
                            static_cast<off_t>(offset));
        return n > 0 && sink.write(buf->data(), static_cast<std::size_t>(n));
      },
      [fd](bool) { ::close(fd); });
}

}  // namespace

TestServer::TestServer(int port)
    : shared_(std::make_shared<ServerState>()), server_(std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(1);
  std::shared_ptr<ServerState> s = shared_;
  server_->Get(".*", [s](const httplib::Request& req, httplib::Response& res) {
    std::optional<Reply> reply;
    fs::path folder;
    const std::string path = LocalPath(req.path);
    {
      std::lock_guard lock(s->mu);
      s->requests.push_back(req.target);
      if (auto it = s->replies.find(path); it != s->replies.end()) reply = it->second;
      folder = s->folder;
    }
    if (reply) {
      Answer(s, *reply, res);
    } else {
      ServeFile(folder, path, res);
    }
  });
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

TestServer::~TestServer() { Stop(); }

void TestServer::Stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

void TestServer::Set(const std::string& path, Reply reply) {
  std::lock_guard lock(shared_->mu);
  shared_->replies[path] = std::move(reply);
}

void TestServer::Chain(const std::string& prefix, int hops, const std::string& target) {
  for (int i = 0; i < hops; ++i) {
    Reply r;
    r.status = 302;
    r.body = "moved";  // a body the client must skip, not take for the page
    r.location = i + 1 < hops ? Url(prefix + std::to_string(i + 1)) : target;
    Set("/" + prefix + std::to_string(i), r);
  }
}

void TestServer::ServeFolder(fs::path dir) {
  std::lock_guard lock(shared_->mu);
  shared_->folder = std::move(dir);
}

std::vector<std::string> TestServer::Requests() const {
  std::lock_guard lock(shared_->mu);
  return shared_->requests;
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

RawServer::RawServer(std::string answer) : answer_(std::move(answer)) {
  listen_fd_ = ListenLoopback(0, &port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Take the request (whatever has come within a moment), then answer.
      char buf[4096];
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 1000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
      (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
}

RawServer::~RawServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string RawServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

namespace {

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
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

}  // namespace

TlsServer::TlsServer(const fs::path& dir) {
  std::string templ = (fs::temp_directory_path() / "dev-tls-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  keys_ = templ;
  pid_t gen = Spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "key.pem", "-out",
                     "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"},
                    keys_, -1);
  int status = 0;
  ::waitpid(gen, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("openssl req failed");
  }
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
