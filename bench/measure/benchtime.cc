// benchtime: runs one command and prints what it cost, for the benchmark
// scripts: "WALL_SECONDS CPU_SECONDS PEAK_KIB" on standard output, the wall
// time to the microsecond (a shell's `time` and GNU time give hundredths),
// CPU time as user + system (which other load on the machine does not
// inflate), and the command's peak resident memory.
//
// Usage: benchtime [--in FILE] [--out FILE] [--dir DIR] [--status N]
//                  [--watch FILE --stop BYTES] -- COMMAND [ARG...]
//   --in FILE     the command's standard input (default /dev/null)
//   --out FILE    its standard output (default /dev/null); standard error stays
//   --dir DIR     the folder it runs in
//   --status N    the exit status that counts as done (default 0), for a
//                 command whose refusal is what is measured
//   --watch FILE --stop BYTES
//                 the command is killed (SIGKILL) once FILE holds BYTES or
//                 more, and then counts as done: for a command that would
//                 never end. A fourth field follows: "stopped" when it was
//                 killed so, "ended" when it ended by itself.
// Exits 1, printing nothing on standard output, when the command could not be
// started or did not exit with the status that counts as done.
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

int Usage() {
  std::fputs("usage: benchtime [--in FILE] [--out FILE] [--dir DIR] [--status N] [--watch FILE --stop BYTES] -- "
             "COMMAND [ARG...]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string in = "/dev/null", out = "/dev/null", dir, watch;
  int expected = 0;
  long long stop = -1;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) return Usage();
    const std::string option = argv[i];
    if (option == "--in") {
      in = argv[i + 1];
    } else if (option == "--out") {
      out = argv[i + 1];
    } else if (option == "--dir") {
      dir = argv[i + 1];
    } else if (option == "--status") {
      expected = std::atoi(argv[i + 1]);
    } else if (option == "--watch") {
      watch = argv[i + 1];
    } else if (option == "--stop") {
      stop = std::atoll(argv[i + 1]);
    } else {
      return Usage();
    }
  }
  if (i + 1 >= argc || watch.empty() != (stop < 0)) return Usage();
  char** command = argv + i + 1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawn_err = posix_spawnp(&pid, command[0], &actions, nullptr, command, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_err != 0) {
    std::fprintf(stderr, "benchtime: %s: %s\n", command[0], std::strerror(spawn_err));
    return 1;
  }
  int status = 0;
  rusage usage{};
  bool stopped = false;
  if (watch.empty()) {
    if (wait4(pid, &status, 0, &usage) < 0) return 1;
  } else {
    // Looked at every few milliseconds: the command writes well under a
    // megabyte in that time on the disks this runs on.
    for (;;) {
      const pid_t done = wait4(pid, &status, WNOHANG, &usage);
      if (done < 0) return 1;
      if (done == pid) break;
      struct stat st {};
      if (::stat(watch.c_str(), &st) == 0 && st.st_size >= stop) {
        ::kill(pid, SIGKILL);
        if (wait4(pid, &status, 0, &usage) < 0) return 1;
        stopped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!stopped && (!WIFEXITED(status) || WEXITSTATUS(status) != expected)) {
    std::fprintf(stderr, "benchtime: %s failed (status %d)\n", command[0], status);
    return 1;
  }
  std::printf("%.6f %.6f %ld", wall, Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_maxrss);
  if (!watch.empty()) std::printf(" %s", stopped ? "stopped" : "ended");
  std::printf("\n");
  return 0;
}
