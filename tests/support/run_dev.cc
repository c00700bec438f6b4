/*
 * Starts a program in a child process, feeds it input, gathers its output until it ends or runs
 * out of time, and returns the text with the exit status. A sandbox holds a private copy of the
 * program, fills in what the options leave empty, and runs it over pipes or on a pseudo-terminal.
 * Both ways build the argument and environment lists before the fork and share one rule for how
 * long to wait. The remaining functions judge a run by its printed frame or by what it left in a
 * folder.
 */
#include "tests/support/run_dev.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace devtest {

namespace fs = std::filesystem;

fs::path MakeTempDir(const std::string& tag) {
  std::string templ = (fs::temp_directory_path() / ("dev-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

Sandbox::Sandbox() : dir_(MakeTempDir("sandbox")) {
  fs::copy_file(DEV_BINARY, dev());
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error code form does not throw on a failed removal, which in a destructor would end the
  // test process.
  fs::remove_all(dir_, ec);
}

RunResult Sandbox::Run(const RunOptions& options) const {
  RunOptions o = options;
  if (o.cwd.empty()) o.cwd = dir_;
  if (o.argv0.empty()) o.argv0 = dev().string();
  return RunProgram(dev(), o);
}

RunResult Sandbox::Run(std::vector<std::string> args, std::string input) const {
  RunOptions o;
  o.args = std::move(args);
  o.input = std::move(input);
  return Run(o);
}

namespace {

// The argument and environment lists of `program` as execve takes them: the
// texts, and pointers into them.
struct Exec {
  Exec(const fs::path& program, const RunOptions& o) {
    argv_text.push_back(o.argv0.empty() ? program.string() : o.argv0);
    argv_text.insert(argv_text.end(), o.args.begin(), o.args.end());
    // Pointers are taken only once the texts are all in place: a growing vector moves its strings
    // and would leave earlier pointers dangling.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An entry of the options takes the place of one of the same name.
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      // The '=' stays in the name, so that an extra PATH=x replaces the inherited PATH but leaves
      // PATHEXT alone.
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(o.env.begin(), o.env.end(), [&](const std::string& x) { return x.starts_with(name); })) {
        env_text.emplace_back(entry);
      }
    }
    env_text.insert(env_text.end(), o.env.begin(), o.env.end());
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
};

// How long one wait for output may last: short while an interrupt is due,
// so that it is sent at its moment.
int wait_ms(const RunOptions& o, bool interrupted, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait without end, so a deadline already past counts as 0.
  const int ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  // With 2000 ms left and an interrupt pending the wait is 10 ms; once it is sent, the full 2000.
  return o.interrupt_when && !interrupted ? std::min(ms, 10) : ms;
}

}  // namespace

RunResult Sandbox::RunOnTerminal(const RunOptions& options, int columns) const {
  RunOptions o = options;
  if (o.cwd.empty()) o.cwd = dir_;
  Exec exec(dev(), o);
  int master = -1;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = 24;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    // 126 and 127 mark a run that never reached the program. The path executed is argv[0] itself,
    // so an argv0 given in the options has to name the file, as seen from cwd.
    if (::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  RunResult result;
  // Typed ahead: the terminal keeps it until the program reads.
  if (!o.input.empty()) (void)!::write(master, o.input.data(), o.input.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_seconds);
  bool interrupted = false;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fd = {master, POLLIN, 0};
    if (::poll(&fd, 1, wait_ms(o, interrupted, deadline)) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the program has ended
      result.out.append(buf, static_cast<std::size_t>(n));
    }
    if (o.interrupt_when && !interrupted && o.interrupt_when(result)) {
      interrupted = true;
      // Byte 3 is Ctrl-C: the terminal turns it into SIGINT for the foreground process group,
      // unless the program has switched that off and reads the byte itself.
      if (o.interrupt == SIGINT) {
        (void)!::write(master, "\x03", 1);
      } else {
        ::kill(pid, o.interrupt);
      }
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal, the SIGKILL at the deadline included, has no exit code and
  // reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult RunProgram(const fs::path& program, const RunOptions& o) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec drops these pipe ends in the child at execve; the copies that dup2 makes on 0, 1
  // and 2 stay open. Were the write end of its own input left in the child, that input would never
  // reach end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  Exec exec(program, o);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::signal(SIGPIPE, SIG_IGN);

  RunResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (o.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_seconds);
  int open_fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* into[2] = {&result.out, &result.err};
  bool interrupted = false;
  while (open_fds[0] >= 0 || open_fds[1] >= 0) {
    // poll passes over negative descriptors, so a stream that has ended or an input already sent
    // keeps its slot without effect.
    pollfd fds[3] = {{open_fds[0], POLLIN, 0}, {open_fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (o.interrupt_when && !interrupted && o.interrupt_when(result)) {
      interrupted = true;
      ::kill(pid, o.interrupt);
    }
    if (::poll(fds, 3, wait_ms(o, interrupted, deadline)) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      char buf[65536];
      ssize_t n = ::read(open_fds[i], buf, sizeof buf);
      if (n <= 0) open_fds[i] = -1;
      else into[i]->append(buf, static_cast<std::size_t>(n));
    }
    if (in_fd >= 0 && fds[2].revents) {
      ssize_t n = ::write(in_fd, o.input.data() + written, o.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // SIGPIPE is ignored, so writing to a program that has closed its input gives -1 here, and
      // the rest of the input is dropped. Otherwise the pipe closes after the last byte, which the
      // program sees as end of file.
      if (n < 0 || written == o.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<std::string> Inside(const std::string& out) {
  // The two texts are 61 and 23 bytes long: output of 90 bytes yields the 6 between them, output
  // of exactly 84 an empty string. The size test keeps the subtraction below from going under
  // zero.
  if (!out.starts_with(kUrlLine) || !out.ends_with(kClosingPrompt) ||
      out.size() < kUrlLine.size() + kClosingPrompt.size()) {
    return std::nullopt;
  }
  return out.substr(kUrlLine.size(), out.size() - kUrlLine.size() - kClosingPrompt.size());
}

bool Framed(const std::vector<std::string>& args) {
  static const std::vector<std::string> unframed = {"upgrade", "rollback", "list",    "install", "remove",
                                                    "hold",    "unhold",   "verify",  "history", "help",
                                                    "--help"};
  if (args.empty()) return true;
  // The dialogue is download alone or with a URL; names after the URL make it an unframed command.
  if (args[0] == "download") return args.size() <= 2;
  return std::find(unframed.begin(), unframed.end(), args[0]) == unframed.end();
}

std::optional<std::string> Printed(const std::vector<std::string>& args, const std::string& out) {
  if (Framed(args)) return Inside(out);
  if (out.starts_with(kUrlLine) || out.ends_with(kClosingPrompt)) return std::nullopt;
  return out;
}

bool ScratchLeft(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("temp675")) return true;
  }
  return false;
}

std::string Snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.push_back(entry.path());
  // Directory iteration has no set order, and equal trees must give equal texts.
  std::sort(paths.begin(), paths.end());
  std::string out;
  for (const fs::path& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    out += fs::relative(path, dir).string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) +
           " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      const std::string contents{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // std::hash promises equal values only within one run of a program, so compare snapshots in
      // the process that took them.
      out += "  contents " + std::to_string(std::hash<std::string>()(contents)) + "\n";
    }
  }
  return out;
}

}  // namespace devtest
