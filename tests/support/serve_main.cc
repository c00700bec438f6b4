// devtest_serve DIR [PORT] [--endless PATH]... [--cut BYTES] [--rate BYTES]
// [--delay MS] [--no-ranges] [--multipart] [--parts-again N] [--epilogue BYTES] [--tls]: serves the files below DIR on 127.0.0.1 until it is
// interrupted (SIGINT or SIGTERM); each PATH given with --endless ("/big.0")
// answers with a body that never ends, --cut closes every answer's
// connection after BYTES bytes of its body (a flaky server; Range requests
// let a client go on), --rate sends each answer's body at most BYTES a second
// (a host that limits each connection), and --delay waits MS milliseconds
// before each answer; --no-ranges answers every Range with the whole body,
// --multipart answers several ranges as multipart/byteranges, --parts-again
// sends each of its parts N times more and --epilogue BYTES bytes after its
// closing delimiter (a server whose answer runs on); with --tls it serves https with a fresh self-signed
// certificate. The first line it prints names the URL, and with --tls the
// second "certificate FILE", the certificate to trust; on SIGUSR1 it prints
// "sent N", the body bytes sent so far.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_server.h"

int main(int argc, char** argv) {
  std::vector<std::string> endless;
  int port = 0;
  bool tls = false;
  devtest::Reply how;
  bool usage = argc < 2 || !std::filesystem::is_directory(argv[1]);
  auto number = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  for (int i = 2; i < argc && !usage; ++i) {
    const std::string arg = argv[i];
    if (arg == "--endless" && i + 1 < argc) {
      endless.push_back(argv[++i]);
    } else if (arg == "--cut" && i + 1 < argc && number(argv[i + 1])) {
      how.cut_after = std::atoll(argv[++i]);
    } else if (arg == "--rate" && i + 1 < argc && number(argv[i + 1])) {
      how.rate = std::atoll(argv[++i]);
    } else if (arg == "--delay" && i + 1 < argc && number(argv[i + 1])) {
      how.delay_ms = std::atoi(argv[++i]);
    } else if (arg == "--no-ranges") {
      how.ranges = false;
    } else if (arg == "--multipart") {
      how.multipart = true;
    } else if (arg == "--parts-again" && i + 1 < argc && number(argv[i + 1])) {
      how.parts_again = std::atoi(argv[++i]);
    } else if (arg == "--epilogue" && i + 1 < argc && number(argv[i + 1])) {
      how.epilogue.assign(static_cast<std::size_t>(std::atoll(argv[++i])), 'x');
    } else if (arg == "--tls") {
      tls = true;
    } else if (i == 2 && number(arg)) {
      port = std::atoi(argv[i]);
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: devtest_serve DIR [PORT] [--endless PATH]... [--cut BYTES] [--rate BYTES] [--delay MS] "
                 "[--no-ranges] [--multipart] [--parts-again N] [--epilogue BYTES] [--tls]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  // Blocked before the server's threads start, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    devtest::TestServer server(port, tls);
    server.ServeFolder(std::filesystem::absolute(argv[1]), how);
    for (const std::string& path : endless) {
      devtest::Reply reply;
      reply.endless = true;
      reply.content_type = "application/octet-stream";
      server.Set(path, reply);
    }
    std::printf("serving %s at %s\n", argv[1], server.Url().c_str());
    if (tls) std::printf("certificate %s\n", server.CaFile().c_str());
    std::fflush(stdout);
    for (int sig = 0; sigwait(&set, &sig) == 0 && sig == SIGUSR1;) {
      std::printf("sent %lld\n", static_cast<long long>(server.BytesSent()));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devtest_serve: %s\n", e.what());
    return 1;
  }
  return 0;
}
