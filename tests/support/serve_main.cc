// devtest_serve DIR [PORT]: serves the files below DIR on 127.0.0.1 until it
// is interrupted (SIGINT or SIGTERM). The first line it prints names the URL.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "tests/support/test_server.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || !std::filesystem::is_directory(argv[1])) {
    std::fprintf(stderr, "usage: devtest_serve DIR [PORT]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the server's threads start, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    devtest::TestServer server(argc == 3 ? std::atoi(argv[2]) : 0);
    server.ServeFolder(std::filesystem::absolute(argv[1]));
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
