// Runs the built `dev` program as a user would: from a fresh folder that holds
// a copy of it, with arguments and standard input, capturing standard output.
#pragma once

#include <signal.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace devtest {

// The first and last words of the framed forms.
inline const std::string kUrlLine = "URL : https://pkg.example.com/Vandoria_Sub0/data/, OSnum : 2\n";
inline const std::string kClosingPrompt = "press ENTER to exit... ";
// The download dialogue's question.
inline const std::string kAsk = "Download Num [-1, N] : ";
// The usage text, for any command word the program does not know: the three
// lines it always had, then those of the commands added since.
inline const std::string kUsage =
    "invalid argument : use following commands\n./~ unpack [path]\n./~ download [url]\n"
    "./~ download url name...\n./~ upgrade [path] [--allow-downgrade]\n./~ rollback [name]\n./~ list [url]\n"
    "./~ install url name... [--dry-run] [--allow-downgrade]\n"
    "./~ upgrade url [name...] [--dry-run] [--allow-downgrade]\n"
    "./~ remove name [--dry-run]\n./~ rollback name [--dry-run]\n"
    "./~ hold name\n./~ unhold name\n./~ verify [name...]\n./~ history\n./~ help\n";

// What a command printed as its results, and its exit status: what the
// command tables of the tests compare.
struct Said {
  std::string out;
  int status;
  bool operator==(const Said&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Said& s) { return os << "[" << s.status << "] " << s.out; }

struct RunResult {
  std::string out;  // everything the program wrote to standard output
  std::string err;  // and to standard error
  int status = -1;  // exit status, or -1 when it did not exit normally
};

struct RunOptions {
  std::vector<std::string> args;   // after argv[0]
  std::string input;               // written to standard input, which is then closed
  std::filesystem::path cwd;       // where the program is started; empty: the sandbox
  std::string argv0;               // empty: the absolute path of the copy
  std::vector<std::string> env;    // extra NAME=VALUE entries
  int timeout_seconds = 300;
  // Asked again and again while the program runs, with what it has written
  // so far; once it says true, the program gets `interrupt`, once. On a
  // terminal SIGINT is the key Ctrl-C.
  std::function<bool(const RunResult&)> interrupt_when;
  int interrupt = SIGINT;
};

// A temporary folder with a copy of `dev`; removed with everything in it.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path dev() const { return dir_ / "dev"; }
  RunResult Run(const RunOptions& options) const;
  RunResult Run(std::vector<std::string> args, std::string input = "") const;
  // Runs it on a terminal `columns` wide: `out` is all that the terminal
  // shows, the typed input echoed, standard error included.
  RunResult RunOnTerminal(const RunOptions& options, int columns = 80) const;

 private:
  std::filesystem::path dir_;
};

// Runs any program with the given argv, input and options (argv0 ignored).
RunResult RunProgram(const std::filesystem::path& program, const RunOptions& options);

// What a run printed between the program's first line and its closing
// prompt; nothing when it does not begin and end with them.
std::optional<std::string> Inside(const std::string& out);

// True for the forms that the start-up line and the closing prompt frame:
// unpack, the download dialogue and any command word the program does not
// know.
bool Framed(const std::vector<std::string>& args);

// What a run of `args` printed as its results: inside the frame for the
// framed forms, all of it for the others; nothing when the frame is not as
// the form asks (missing, or there where it does not belong).
std::optional<std::string> Printed(const std::vector<std::string>& args, const std::string& out);

// True when anything named like an unpack's scratch directory ("temp675",
// "temp675.XXXXXX") is left in `dir`.
bool ScratchLeft(const std::filesystem::path& dir);

// Every entry below `dir`, in name order, with its type, permission bits,
// size and modification time, and a hash of a regular file's contents: two snapshots
// are equal when no file there was made, removed, changed or touched.
std::string Snapshot(const std::filesystem::path& dir);

// A fresh empty temporary directory.
std::filesystem::path MakeTempDir(const std::string& tag);

}  // namespace devtest
