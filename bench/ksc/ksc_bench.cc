// Indexing cost of a container of 1,000,000 empty chunks against `cat` of the
// same file to /dev/null, the page cache warm (goal: at most 3x):
// - whole processes: `ksc_bench index FILE` against `cat FILE`;
// - what of that is only the first touch of the two result lists (16 MB for
//   a million entries): `ksc_bench fill N` stores N entries and reads nothing;
// - Readf in this process on a descriptor whose lists already have room,
//   which leaves the reading and indexing alone.
// It checks that the buffered index equals the one of the plain algorithm
// (one read and one seek per size field), and times that too.
//
// Usage: ksc_bench [CHUNKS]   (default 1000000)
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

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Wall time of one run of the program, its output to /dev/null.
double RunMs(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = Ms(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
int Fill(std::size_t count) {
  ksc::toolbox t = ksc::Initksc();
  t.Chunkpos.reserve(count);
  t.Chunksize.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    t.Chunkpos.push_back(static_cast<std::int64_t>(16 + 8 * i));
    t.Chunksize.push_back(0);
  }
  std::printf("%zu\n", t.Chunkpos.size());
  return 0;
}

int Index(const char* path) {
  ksc::toolbox t = ksc::Initksc();
  t.Path = path;
  t.Indexing = true;
  if (t.Readf()) return 1;
  std::printf("%zu\n", t.Chunkpos.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "index") return Index(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "fill") return Fill(std::stoul(argv[2]));
  const std::size_t chunks = argc > 1 ? std::stoul(argv[1]) : 1000000;

  kpack::ScratchDir dir;
  const std::string file = dir / "chunks.webp";
  kpack::Container c;
  c.chunks.resize(chunks);
  if (kpack::Write(c, file)) return 1;

  // In process: the buffered index against the plain algorithm.
  ksc::toolbox t = ksc::Initksc();
  t.Path = file;
  t.Indexing = true;
  auto start = Clock::now();
  if (t.Readf()) return 1;
  const double readf_ms = Ms(Clock::now() - start);
  start = Clock::now();
  auto [pos, sizes] = PerChunk(file);
  const double plain_ms = Ms(Clock::now() - start);
  if (pos != t.Chunkpos || sizes != t.Chunksize || t.Chunkpos.size() != chunks) {
    std::puts("FAIL: the buffered index differs from the plain one");
    return 1;
  }

  // Whole processes, interleaved, page cache warm.
  constexpr int kRuns = 21;
  std::vector<double> ours, fill, cat, again;
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(RunMs({"/proc/self/exe", "index", file}));
    fill.push_back(RunMs({"/proc/self/exe", "fill", std::to_string(chunks)}));
    cat.push_back(RunMs({"/bin/cat", file}));
    start = Clock::now();
    t.Readf();  // the lists keep their room from the run before
    again.push_back(Ms(Clock::now() - start));
  }
  const double ours_ms = Median(ours), fill_ms = Median(fill), cat_ms = Median(cat), again_ms = Median(again);
  std::printf("container: %zu empty chunks, %lld bytes; medians of %d runs\n", chunks,
              static_cast<long long>(t.Coversize + t.Bodysize), kRuns);
  std::printf("whole process: ksc_bench index %.2f ms, cat %.2f ms: ratio %.2f\n", ours_ms, cat_ms, ours_ms / cat_ms);
  std::printf("  of which storing the lists alone (fresh process, no reading): %.2f ms\n", fill_ms);
  std::printf("Readf in process, lists with room: %.2f ms: ratio %.2f to cat\n", again_ms, again_ms / cat_ms);
  std::printf("plain algorithm in process: %.2f ms (%.0fx Readf's first run of %.2f ms), same lists\n", plain_ms,
              plain_ms / readf_ms, readf_ms);
  return 0;
}
