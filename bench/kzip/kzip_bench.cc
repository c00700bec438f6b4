// Memory and time of extracting an archive that holds one large file
// (256 MiB by default): extraction passes file data through one 10 MiB block,
// so its peak resident memory must stay near that whatever the file's size.
// Each step runs as a process of its own and is measured with wait4:
// `kzip_bench zip` (kpack's writer), `kzip_bench unzip` (Unzip), and the
// standard tools moving the same bytes: `dd` in 10 MiB blocks as Unzip copies,
// and `cp` (which may copy inside the kernel). `kzip_bench idle` is the
// baseline: a process started from this one counts at least this one's
// resident memory at its start.
//
// Usage: kzip_bench [MIB]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kpack/fixture.h"
#include "kpack/kpack.h"
#include "kzip/kzip.h"

extern char** environ;

namespace {

struct Usage {
  double ms = -1;
  long peak_kib = -1;
};

// Runs the program to its end; its wall time and peak resident memory.
Usage Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {ms, usage.ru_maxrss};
}

// Writes `mib` MiB of a pattern that no block repeats exactly.
bool MakeFile(const std::string& path, int mib) {
  auto [file, err] = kio::Open(path, "w");
  if (err) return false;
  kio::Bytes block(1 << 20);
  for (int m = 0; m < mib; ++m) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + m);
    if (kio::Write(file, block).second) return false;
  }
  return !file.Close();
}

// True when both files hold the same bytes; read in blocks.
bool SameFile(const std::string& a, const std::string& b) {
  auto [fa, ea] = kio::Open(a, "r");
  auto [fb, eb] = kio::Open(b, "r");
  if (ea || eb) return false;
  kio::Bytes ba(1 << 20), bb(1 << 20);
  for (;;) {
    auto [na, ra] = kio::ReadFull(fa, ba);
    auto [nb, rb] = kio::ReadFull(fb, bb);
    if (ra || rb || na != nb || !std::equal(ba.begin(), ba.begin() + static_cast<long>(na), bb.begin())) return false;
    if (na < ba.size()) return true;
  }
}

int Step(const std::vector<std::string>& args) {
  kio::Error err;
  if (args[0] == "zip") err = kpack::Zip(args[1], args[2]);
  if (args[0] == "unzip") err = kzip::Unzip(args[1], args[2], true);
  if (err) std::printf("%s\n", err.message().c_str());
  return err ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "idle") return 0;
  if (args.size() == 3) return Step(args);
  const int mib = args.empty() ? 256 : std::stoi(args[0]);

  kpack::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "src/app/data");
  kpack::WriteText(dir.path / "src/app/readme", "small file beside the large one");
  const std::string big = dir / "src/app/data/big.bin";
  if (!MakeFile(big, mib)) return 1;
  const std::string archive = dir / "big.webp";

  const Usage idle = Run({"/proc/self/exe", "idle"});
  const Usage zip = Run({"/proc/self/exe", "zip", dir / "src", archive});
  const Usage unzip = Run({"/proc/self/exe", "unzip", archive, dir / "out"});
  const Usage dd = Run({"/bin/dd", "if=" + archive, "of=" + (dir / "dd.webp"), "bs=10485760", "status=none"});
  const Usage cp = Run({"/bin/cp", archive, dir / "copy.webp"});
  if (zip.ms < 0 || unzip.ms < 0 || dd.ms < 0 || cp.ms < 0) return 1;
  if (!SameFile(big, dir / "out/app/data/big.bin")) {
    std::puts("FAIL: the extracted file differs");
    return 1;
  }
  std::printf("archive with a file of %d MiB, page cache warm\n", mib);
  std::printf("%-24s %10s %14s\n", "step", "time ms", "peak RSS KiB");
  auto row = [](const char* name, const Usage& u) { std::printf("%-24s %10.1f %14ld\n", name, u.ms, u.peak_kib); };
  row("idle (baseline)", idle);
  row("kpack zip (writer)", zip);
  row("kzip Unzip", unzip);
  row("dd bs=10M of the archive", dd);
  row("cp of the archive", cp);
  std::printf("Unzip peak above baseline: %.1f MiB (one block is 10 MiB); dd: %.1f MiB\n",
              static_cast<double>(unzip.peak_kib - idle.peak_kib) / 1024,
              static_cast<double>(dd.peak_kib - idle.peak_kib) / 1024);
  std::printf("Unzip time ratio: %.2f to dd, %.2f to cp\n", unzip.ms / dd.ms, unzip.ms / cp.ms);
  return 0;
}
