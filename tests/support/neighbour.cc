// A hostile neighbour inside the program. Preloaded into `dev`, it does what
// another local user who can write the program's folder would do, at the
// very moment that user would have to hit, so that tests of such attacks are
// exact rather than races. NEIGHBOUR names the act:
//   payload-link  when the package is opened, a link to NEIGHBOUR_VICTIM is
//                 planted as "temp.webp" in every scratch directory;
//   scratch-link  before the final move, every scratch directory is moved
//                 aside and a link to NEIGHBOUR_VICTIM takes its name;
//   swap-payload  when the extraction directory "temp" is made, the file
//                 NEIGHBOUR_EVIL takes the place of "temp.webp";
//   swap-folder   at the same moment, every scratch directory is moved
//                 aside and a new one of that name holds NEIGHBOUR_EVIL as
//                 "temp.webp".
//   calls         no act: every fsync, syncfs, rename, renameat and
//                 renameat2 is logged, in order ("syncfs", "fsync PATH",
//                 "renameat OLD NEW", "renameat2 OLD NEW EXCHANGE"), to show
//                 what reaches the disk before what.
// Scratch directories are the directories whose name begins with "temp675".
// Every act done is written as a line to NEIGHBOUR_LOG.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using MkdirFn = int (*)(const char*, mode_t);
using MkdiratFn = int (*)(int, const char*, mode_t);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned);
using RenameatFn = int (*)(int, const char*, int, const char*);
using RenameFn = int (*)(const char*, const char*);
using FdFn = int (*)(int);

thread_local bool busy = false;  // the neighbour's own calls are not acts

std::string_view act() {
  const char* a = std::getenv("NEIGHBOUR");
  return a ? a : "";
}

void log(const std::string& line) {
  const char* path = std::getenv("NEIGHBOUR_LOG");
  if (!path) return;
  const int fd = real<OpenFn>("open")(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::vector<std::string> scratch_dirs() {
  std::vector<std::string> dirs;
  DIR* d = ::opendir(".");
  if (!d) return dirs;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    if (std::string_view(e->d_name).starts_with("temp675") && ::lstat(e->d_name, &st) == 0 && S_ISDIR(st.st_mode))
      dirs.emplace_back(e->d_name);
  }
  ::closedir(d);
  return dirs;
}

void copy_evil(const std::string& to) {
  const OpenFn open_fn = real<OpenFn>("open");
  const int in = open_fn(std::getenv("NEIGHBOUR_EVIL"), O_RDONLY);
  const int out = open_fn(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char buf[65536];
  for (ssize_t n; in >= 0 && out >= 0 && (n = ::read(in, buf, sizeof buf)) > 0;) (void)!::write(out, buf, n);
  ::close(in);
  ::close(out);
}

std::string last_part(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path.substr(path.rfind('/') + 1));
}

void on_open(const char* path) {
  if (act() != "payload-link" || !std::string_view(path).ends_with("_dwn.webp")) return;
  for (const std::string& dir : scratch_dirs()) {
    if (::symlink(std::getenv("NEIGHBOUR_VICTIM"), (dir + "/temp.webp").c_str()) == 0) log("link in " + dir);
  }
}

void on_mkdir(const char* path) {
  if (last_part(path) != "temp") return;
  int moved = 0;
  for (const std::string& dir : scratch_dirs()) {
    if (act() == "swap-payload") {
      copy_evil(dir + "/evil");
      if (::rename((dir + "/evil").c_str(), (dir + "/temp.webp").c_str()) == 0) log("payload swapped in " + dir);
    } else if (act() == "swap-folder") {
      const std::string aside = "moved-" + std::to_string(moved++);
      if (::rename(dir.c_str(), aside.c_str()) != 0) continue;
      real<MkdirFn>("mkdir")(dir.c_str(), 0755);
      copy_evil(dir + "/temp.webp");
      log("folder swapped: " + dir);
    }
  }
}

void on_rename() {
  if (act() != "scratch-link") return;
  int moved = 0;
  for (const std::string& dir : scratch_dirs()) {
    const std::string aside = "moved-" + std::to_string(moved++);
    if (::rename(dir.c_str(), aside.c_str()) == 0 && ::symlink(std::getenv("NEIGHBOUR_VICTIM"), dir.c_str()) == 0)
      log("link for " + dir);
  }
}

// What the descriptor names, as the system has it.
std::string fd_path(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}

void log_call(const std::string& line) {
  if (act() == "calls") log(line);
}

// Runs the neighbour's act for one call of the program, unless the call is
// the neighbour's own.
template <typename Act>
void as_neighbour(Act act_now) {
  if (busy) return;
  busy = true;
  act_now();
  busy = false;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  as_neighbour([&] { on_open(path); });
  return real<OpenFn>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  as_neighbour([&] { on_open(path); });
  return real<OpenFn>("open64")(path, flags, mode);
}

int mkdir(const char* path, mode_t mode) {
  as_neighbour([&] { on_mkdir(path); });
  return real<MkdirFn>("mkdir")(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  as_neighbour([&] { on_mkdir(path); });
  return real<MkdiratFn>("mkdirat")(dirfd, path, mode);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
  as_neighbour([&] { on_rename(); });
  log_call("renameat2 " + std::string(oldpath) + " " + newpath + ((flags & RENAME_EXCHANGE) ? " EXCHANGE" : ""));
  return real<Renameat2Fn>("renameat2")(olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  log_call("renameat " + std::string(oldpath) + " " + newpath);
  return real<RenameatFn>("renameat")(olddirfd, oldpath, newdirfd, newpath);
}

int rename(const char* oldpath, const char* newpath) {
  log_call("rename " + std::string(oldpath) + " " + newpath);
  return real<RenameFn>("rename")(oldpath, newpath);
}

int fsync(int fd) {
  log_call("fsync " + fd_path(fd));
  return real<FdFn>("fsync")(fd);
}

int syncfs(int fd) {
  log_call("syncfs");
  return real<FdFn>("syncfs")(fd);
}

}  // extern "C"
