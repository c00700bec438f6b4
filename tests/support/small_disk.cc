#include "tests/support/small_disk.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <system_error>

namespace devtest {

OnSmallDisk RunOnSmallDisk(const SmallDisk& disk, const std::vector<std::string>& args) {
  const std::filesystem::path mount = MakeTempDir("small-disk");
  // The program lies on the file system too (it works in its own folder):
  // its room is added, so that what the test sizes is the same whatever the
  // build makes of the program (a sanitizer's is some 30 times larger).
  std::error_code size_ec;
  const auto program = static_cast<std::int64_t>(std::filesystem::file_size(DEV_BINARY, size_ec));
  const std::int64_t kib = std::int64_t{disk.mib} * 1024 + (size_ec ? 0 : (program + 4095) / 4096 * 4);
  // $1 the mount point, $2 the program, $3 the bytes to leave free (or -1),
  // then pairs of a file to copy and its name there, up to "--", then the
  // program's arguments. The lines after "@@" on standard error are the
  // helper's own.
  const std::string script =
      "mount -t tmpfs -o size=" + std::to_string(kib) +
      "k tmpfs \"$1\" || exit 97\n"
      "cp \"$2\" \"$1/dev\" || exit 98\n"
      "top=$1 leave=$3; shift 3\n"
      "while [ \"$1\" != -- ]; do cp -a \"$1\" \"$top/$2\" || exit 98; shift 2; done; shift\n"
      "cd \"$top\" || exit 98\n"
      "if [ \"$leave\" -ge 0 ]; then\n"
      "  a=$(df -B1 --output=avail . | tail -1)\n"
      "  [ \"$a\" -gt \"$leave\" ] && { head -c $((a - leave)) /dev/zero > filler || exit 98; }\n"
      "fi\n"
      "b=$(df -B1 --output=avail . | tail -1)\n"
      "./dev \"$@\" </dev/null\n"
      "s=$?\n"
      "echo \"@@ $b $(df -B1 --output=avail . | tail -1)\" >&2\n"
      "find . -type f ! -path ./dev ! -path ./filler -printf '%s %p\\n' >&2\n"
      "exit $s\n";
  RunOptions o;
  o.args = {"-rm", "/bin/sh", "-c", script, "sh", mount.string(), DEV_BINARY, std::to_string(disk.leave_free)};
  for (const auto& [from, name] : disk.files) o.args.insert(o.args.end(), {from.string(), name});
  o.args.push_back("--");
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.timeout_seconds = 120;
  OnSmallDisk out;
  const auto start = std::chrono::steady_clock::now();
  out.run = RunProgram("/usr/bin/unshare", o);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  std::filesystem::remove(mount, ec);
  if (out.run.status == 97 || out.run.status == 98) {
    out.cannot = "cannot mount a tmpfs in a mount namespace of its own (unshare -rm), or fill it: " + out.run.err;
    return out;
  }
  const std::size_t at = out.run.err.rfind("@@ ");
  if (at == std::string::npos) return out;
  std::istringstream tail(out.run.err.substr(at + 3));
  out.run.err.resize(at);
  tail >> out.before >> out.avail;
  std::int64_t size = 0;
  std::string path;
  while (tail >> size >> path) out.files[path] = size;
  return out;
}

}  // namespace devtest
