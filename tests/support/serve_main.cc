// devtest_serve DIR [PORT] [--endless PATH]...: serves the files below DIR on
// 127.0.0.1 until it is interrupted (SIGINT or SIGTERM); each PATH given with
// --endless ("/big.0") answers with a body that never ends. The first line it
// prints names the URL.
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
  bool usage = argc < 2 || !std::filesystem::is_directory(argv[1]);
  for (int i = 2; i < argc && !usage; ++i) {
    const std::string arg = argv[i];
    if (arg == "--endless" && i + 1 < argc) {
      endless.push_back(argv[++i]);
    } else if (i == 2 && arg.find_first_not_of("0123456789") == std::string::npos) {
      port = std::atoi(argv[i]);
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: devtest_serve DIR [PORT] [--endless PATH]...\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the server's threads start, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    devtest::TestServer server(port);
    server.ServeFolder(std::filesystem::absolute(argv[1]));
    for (const std::string& path : endless) {
      devtest::Reply reply;
      reply.endless = true;
      reply.content_type = "application/octet-stream";
      server.Set(path, reply);
    }
    std::printf("serving %s at %s\n", argv[1], server.Url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devtest_serve: %s\n", e.what());
    return 1;
  }
  return 0;
}
