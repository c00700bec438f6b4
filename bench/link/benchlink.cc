// benchlink: a slow link on loopback, for the benchmark scripts. It listens
// on 127.0.0.1 and forwards every connection to 127.0.0.1:TARGET, holding
// each block it reads for DELAY_MS milliseconds before it passes it on, in
// each direction: a round trip costs twice the delay, as over a long line,
// while the bytes flow as fast as the ends take them. The end of a stream
// (and a reset) is passed on after the same delay.
//
// Usage: benchlink TARGET_PORT DELAY_MS
// The first line it prints is "forwarding PORT -> TARGET_PORT"; it runs until
// it is interrupted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bytes held in one direction at most: past this, the sender waits, as a
// full TCP window makes it.
constexpr std::size_t kWindow = 8 << 20;

struct Block {
  Clock::time_point due;
  std::string bytes;  // empty: the end of the stream
  bool reset = false;
};

// One direction of a connection: read from `from`, held, written to `to`.
struct Way {
  int from = -1, to = -1;
  std::deque<Block> held;
  std::size_t size = 0;
  bool ended = false;  // `from` has ended; nothing more is read
  bool done = false;   // the end has been passed on
};

struct Pair {
  Way up, down;  // client to server, server to client
  bool broken = false;
};

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void Tune(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what `way.from` has, to be passed on after the delay.
void Read(Way& way, milliseconds delay) {
  char buf[64 << 10];
  const ssize_t n = ::recv(way.from, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  Block b{Clock::now() + delay, {}, n < 0};
  if (n > 0) {
    b.bytes.assign(buf, static_cast<std::size_t>(n));
    way.size += b.bytes.size();
  } else {
    way.ended = true;
  }
  way.held.push_back(std::move(b));
}

// Passes on what is due; false when the connection is to be dropped.
bool Write(Way& way) {
  const auto now = Clock::now();
  while (!way.held.empty() && way.held.front().due <= now) {
    Block& b = way.held.front();
    if (b.bytes.empty()) {
      if (b.reset) return false;
      ::shutdown(way.to, SHUT_WR);
      way.done = true;
      way.held.pop_front();
      continue;
    }
    const ssize_t n = ::send(way.to, b.bytes.data(), b.bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    way.size -= static_cast<std::size_t>(n);
    b.bytes.erase(0, static_cast<std::size_t>(n));
    if (!b.bytes.empty()) return true;
    way.held.pop_front();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: benchlink TARGET_PORT DELAY_MS\n");
    return 2;
  }
  const int target = std::atoi(argv[1]);
  const milliseconds delay(std::atoi(argv[2]));
  std::signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("benchlink: listen");
    return 1;
  }
  std::printf("forwarding %d -> %d\n", ntohs(addr.sin_port), target);
  std::fflush(stdout);
  std::list<Pair> pairs;
  for (;;) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<Way*> ways;
    auto wait = milliseconds(1000);
    const auto now = Clock::now();
    for (Pair& p : pairs) {
      for (Way* w : {&p.up, &p.down}) {
        short events = 0;
        if (!w->ended && w->size < kWindow) events |= POLLIN;
        if (!w->held.empty()) {
          if (w->held.front().due <= now) {
            events |= POLLOUT;
          } else {
            wait = std::min(wait, std::chrono::ceil<milliseconds>(w->held.front().due - now));
          }
        }
        fds.push_back({w->from, POLLIN, 0});
        fds.back().events = static_cast<short>(events & POLLIN);
        fds.push_back({w->to, static_cast<short>(events & POLLOUT), 0});
        ways.push_back(w);
      }
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // The connection to the server is made at once; its handshake is
        // the line's to delay, as the bytes that follow are.
        int server = Connect(target);
        if (server < 0) {
          ::close(client);
        } else {
          Tune(client);
          Tune(server);
          Pair& p = pairs.emplace_back();
          p.up.from = p.down.to = client;
          p.up.to = p.down.from = server;
        }
      }
    }
    for (std::size_t i = 0; i < ways.size(); ++i) {
      Way& w = *ways[i];
      if (!w.ended && w.size < kWindow && (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) Read(w, delay);
    }
    for (auto p = pairs.begin(); p != pairs.end();) {
      p->broken = !Write(p->up) || !Write(p->down);
      if (p->broken || (p->up.done && p->down.done)) {
        ::close(p->up.from);
        ::close(p->up.to);
        p = pairs.erase(p);
      } else {
        ++p;
      }
    }
  }
}
