// Indexing cost of a container of 1,000,000 empty chunks against `cat` of the
// same file to /dev/null, the page cache warm, in alternating rounds:
// - Readf in this process, again on the same descriptor each round (its
//   lists keep their room): the indexing itself, on memory the process
//   already has, as in a program that indexes more than once. This is the
//   figure held to the goal of at most 3 x cat (a whole process, which costs
//   its start: the nearest that a standard tool comes to the same work).
// - Whole processes, `ksc_bench index FILE` against `cat FILE`, for what a
//   program that starts, indexes once and ends pays: on top of the indexing,
//   its start and the first touch of 16 MB of fresh memory for the two lists
//   (`ksc_bench start` starts and ends: the start alone).
// It checks that the index equals the one of the plain algorithm (one read
// and one seek per size field).
//
// Usage: ksc_bench [--smoke] [--rounds N] [CHUNKS]   (default 5 rounds,
// 1000000 chunks). Prints what it measures, then the rows of bench/run's
// table (bench/lib.sh); with --smoke the goal is not judged.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kpack/fixture.h"
#include "kpack/kpack.h"
#include "ksc/ksc.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The peak resident memory of this process image, from /proc/self/status:
// unlike getrusage's figure, it leaves out the process that started it.
long PeakKib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

struct Usage {
  double seconds = -1;
  std::string out;  // what it printed
};

// One run of the program: wall time and, with `capture`, what it printed
// (otherwise its output goes to /dev/null); seconds -1 when it failed.
Usage Run(std::vector<std::string> argv, bool capture = false) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawn_err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Usage usage;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) usage.out.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  if (spawn_err != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = Seconds(Clock::now() - start);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) usage.seconds = seconds;
  return usage;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The plain algorithm: one 8-byte read and one seek per chunk.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> PerChunk(const std::string& path) {
  ksc::toolbox t = ksc::Initksc();
  t.Path = path;
  t.Readf();
  auto [file, err] = kio::Open(path, "r");
  const std::int64_t size = t.Coversize + t.Bodysize;
  std::vector<std::int64_t> pos, sizes;
  std::int64_t p = t.Coversize + 16;
  file.Seek(p);
  while (p + 8 <= size) {
    kio::Bytes field = kio::Read(file, 8).first;
    if (ksc::Decode(field) == ~std::uint64_t{0}) break;
    pos.push_back(p);
    sizes.push_back(static_cast<std::int64_t>(ksc::Decode(field)));
    p += 8 + sizes.back();
    file.Seek(p);
  }
  return {pos, sizes};
}

// Stores `count` entries in a descriptor's lists as indexing does, and reads
// nothing.
ksc::toolbox Indexed(const std::string& path) {
  ksc::toolbox t = ksc::Initksc();
  t.Path = path;
  t.Indexing = true;
  return t;
}

int Index(const char* path) {
  ksc::toolbox t = Indexed(path);
  if (t.Readf()) return 1;
  std::printf("%zu %ld\n", t.Chunkpos.size(), PeakKib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "index") return Index(argv[2]);
  if (args.size() == 1 && args[0] == "start") return 0;
  int rounds = 5;
  bool smoke = false;
  std::size_t chunks = 1000000;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--smoke") {
      smoke = true;
    } else if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::max(1, std::stoi(args[++i]));
    } else {
      chunks = std::stoul(args[i]);
    }
  }

  kpack::ScratchDir dir;
  const std::string file = dir / "chunks.webp";
  {
    kpack::Container c;
    c.chunks.resize(chunks);
    if (kpack::Write(c, file)) return 1;
  }

  ksc::toolbox t = Indexed(file);
  if (t.Readf()) return 1;
  {
    auto [pos, sizes] = PerChunk(file);
    if (pos != t.Chunkpos || sizes != t.Chunksize || t.Chunkpos.size() != chunks) {
      std::puts("FAIL: the index differs from the plain one");
      return 1;
    }
  }

  std::vector<double> readf, cat, process, idle;
  long peak_kib = 0;
  const std::vector<std::string> cat_args = {"/bin/cat", file};
  for (int r = 0; r < rounds; ++r) {
    // The order flips each round, so that no side always follows the other.
    if (r % 2) {
      cat.push_back(Run(cat_args).seconds);
    }
    const auto start = Clock::now();
    const kio::Error err = t.Readf();
    readf.push_back(Seconds(Clock::now() - start));
    if (err || t.Chunkpos.size() != chunks) return 1;
    if (r % 2 == 0) cat.push_back(Run(cat_args).seconds);
    const Usage whole = Run({"/proc/self/exe", "index", file}, true);
    process.push_back(whole.seconds);
    std::size_t listed = 0;
    long peak = 0;
    if (std::sscanf(whole.out.c_str(), "%zu %ld", &listed, &peak) != 2 || listed != chunks) return 1;
    peak_kib = std::max(peak_kib, peak);
    idle.push_back(Run({"/proc/self/exe", "start"}).seconds);
  }
  for (const auto& series : {cat, process, idle}) {
    if (std::ranges::count(series, -1.0) > 0) {
      std::puts("FAIL: a process did not end well");
      return 1;
    }
  }
  const double readf_s = Median(readf), cat_s = Median(cat), process_s = Median(process), start_s = Median(idle);
  std::printf("container of %zu empty chunks, %lld bytes, medians of %d rounds (seconds, wall)\n", chunks,
              static_cast<long long>(kio::Size(file)), rounds);
  std::printf("  Readf in this process %.6f, cat %.6f\n", readf_s, cat_s);
  std::printf("  whole process: ksc_bench index %.6f (of which starting and ending, alone: %.6f)\n", process_s,
              start_s);

  const double ratio = readf_s / cat_s;
  std::printf("row|many chunks: Readf (in process)|%.6f|%.6f|%.2f|-|<= 3 x|%s\n", readf_s, cat_s, ratio,
              smoke ? "ran" : ratio <= 3 ? "ok" : "MISS");
  std::printf("row|  the same as a whole process|%.6f|%.6f|%.2f|%ld|report|info\n", process_s, cat_s,
              process_s / cat_s, peak_kib);
  std::printf("note|many chunks: %zu empty chunks indexed by Readf, the same as walking the size fields one by one; "
              "peer = cat of the file to /dev/null as a process. The checked figure is Readf in a warm process "
              "(again on one descriptor, whose lists keep their room). A whole process also pays its start and the first touch of "
              "%.0f MB of list memory; starting and ending alone takes %.4f s of its %.4f s.\n",
              chunks, 16.0 * static_cast<double>(chunks) / 1e6, start_s, process_s);
  return 0;
}
