// The program as a whole: start-up, dispatch, the closing handler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/run_dev.h"

namespace {

namespace fs = std::filesystem;

using devtest::kUrlLine;
using devtest::kUsage;
const std::string& kPrompt = devtest::kClosingPrompt;

TEST(Startup, UsageForAnyOtherCommandWord) {
  devtest::Sandbox box;
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"UNPACK", "x"}, {"Download"}, {"Help"}, {"unpack ", "x"}};
  for (const auto& args : cases) {
    auto r = box.Run(args);
    EXPECT_EQ(r.out, kUrlLine + kUsage + kPrompt) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.status, 1);  // nothing that was asked for was done
  }
}

// The start-up line and the closing prompt frame the original forms only;
// every other form prints its results alone, for a script to read, and a
// command word it knows with words it does not take gets the usage unframed.
TEST(Startup, TheFrameBelongsToTheOriginalForms) {
  devtest::Sandbox box;
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::vector<Case> cases = {
      {{"help"}, kUsage, 0},
      {{"--help"}, kUsage, 0},
      {{"list"}, "", 0},
      {{"list", "a", "b"}, kUsage, 1},
      {{"rollback", "app"}, "no previous version : app\n", 1},
      {{"upgrade"}, kUsage, 1},
      {{"upgrade", "a.webp", "--bogus"}, kUsage, 1},
      {{"remove", "--allow-downgrade", "app"}, kUsage, 1},
  };
  for (const Case& c : cases) {
    auto r = box.Run(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
  }
}

// `dev` started in `box` with no arguments, its standard input and output
// pipes that the test holds; ended (and reaped) with the object.
class Running {
 public:
  explicit Running(const devtest::Sandbox& box) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, box.dir().c_str());
    const std::string path = box.dev().string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start dev");
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(in_);
    ::close(out_);
  }
  void Write(const std::string& text) {
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What it has written, once that ends with `tail` (or 10 s have passed).
  std::string ReadUntil(const std::string& tail) {
    for (const auto end = Clock::now() + std::chrono::seconds(10); !out.ends_with(tail) && Clock::now() < end;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Its exit status once it has ended within `wait`; -1 while it runs on.
  int EndedWithin(std::chrono::milliseconds wait) {
    for (const auto end = Clock::now() + wait;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= end) return -1;
    }
  }

  std::string out;

 private:
  using Clock = std::chrono::steady_clock;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// The closing prompt waits for a line: not for less (it runs on at the
// prompt until a line feed comes), and not for more (it ends at the line
// feed, while its input is still open).
TEST(Startup, ClosingPromptWaitsForOneLineOnly) {
  devtest::Sandbox box;
  Running dev(box);
  EXPECT_EQ(dev.ReadUntil(kPrompt), kUrlLine + kUsage + kPrompt);
  EXPECT_EQ(dev.EndedWithin(std::chrono::milliseconds(1000)), -1) << "ended with no line typed";
  dev.Write("typed, not yet ended");
  EXPECT_EQ(dev.EndedWithin(std::chrono::milliseconds(1000)), -1) << "ended before the line feed";
  dev.Write("\n");
  EXPECT_EQ(dev.EndedWithin(std::chrono::seconds(10)), 1) << "still waiting after the line feed";
  EXPECT_EQ(dev.ReadUntil("never"), kUrlLine + kUsage + kPrompt);  // nothing after the prompt
}

TEST(Startup, FaultIsOneCriticalLineThenThePrompt) {
  devtest::Sandbox box;
  auto r = box.Run({"unpack", "missing_dwn.webp", "extra", "args"});
  std::string expected_start = kUrlLine + "critical : ";
  ASSERT_EQ(r.out.substr(0, expected_start.size()), expected_start) << r.out;
  std::string rest = r.out.substr(expected_start.size());
  std::size_t nl = rest.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(rest.substr(nl + 1), kPrompt);
  // A relative path names a file in the program's directory.
  EXPECT_NE(rest.find((box.dir() / "missing_dwn.webp").string()), std::string::npos) << rest;
  EXPECT_EQ(r.status, 1);
}

TEST(Startup, WorkingDirectoryIsTheProgramsDirectory) {
  devtest::Sandbox box;
  // Started from the parent folder through a relative path, a relative package
  // path is still looked up beside the program.
  devtest::RunOptions o;
  o.cwd = box.dir().parent_path();
  o.argv0 = "./" + box.dir().filename().string() + "/./dev";
  o.args = {"unpack", "pkg_dwn.webp"};
  auto r = box.Run(o);
  EXPECT_NE(r.out.find("critical : "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find((box.dir() / "pkg_dwn.webp").string()), std::string::npos) << r.out;

  // With the file in place beside the program, it is found, and read.
  std::ofstream(box.dir() / "pkg_dwn.webp") << "not a package";
  r = box.Run(o);
  EXPECT_EQ(r.out, kUrlLine + "invalid package\n" + kPrompt);
  EXPECT_EQ(r.status, 1);
}

}  // namespace
