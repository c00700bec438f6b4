// Start-up and dispatch of the package client.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "dev/commit.h"
#include "dev/dev.h"
#include "dev/interrupt.h"
#include "kio/kio.h"
#include "kobj/kobj.h"

namespace {

// The usage text: the three lines the program always had, then those of the
// commands added since.
constexpr std::string_view kUsage =
    "invalid argument : use following commands\n./~ unpack [path]\n./~ download [url]\n"
    "./~ download url name...\n./~ upgrade [path] [--allow-downgrade]\n./~ rollback [name]\n./~ list [url]\n"
    "./~ install url name... [--dry-run] [--allow-downgrade]\n"
    "./~ upgrade url [name...] [--dry-run] [--allow-downgrade]\n"
    "./~ remove name [--dry-run]\n./~ rollback name [--dry-run]\n"
    "./~ hold name\n./~ unhold name\n./~ verify [name...]\n./~ history\n./~ help\n";

bool IsCatalogueURL(std::string_view arg) { return arg.starts_with("http://") || arg.starts_with("https://"); }

// The words after the command word, with the options (which may stand
// anywhere among them) taken out into `run`. False when an option is not
// one that `command` takes.
bool TakeOptions(Run& run, std::string_view command, std::vector<std::string>& words) {
  const bool dry_run_allowed = command == "install" || command == "upgrade" || command == "remove" ||
                               command == "rollback";
  const bool downgrade_allowed = command == "install" || command == "upgrade";
  std::vector<std::string> kept;
  for (std::string& word : words) {
    if (word == "--dry-run" && dry_run_allowed) {
      run.dry_run = true;
    } else if (word == "--allow-downgrade" && downgrade_allowed) {
      run.allow_downgrade = true;
    } else if (word.starts_with("--")) {
      return false;
    } else {
      kept.push_back(std::move(word));
    }
  }
  words = std::move(kept);
  return true;
}

// The start-up line of the forms that have always been framed by it and by
// the closing prompt.
void Frame(Run& run) {
  run.framed = true;
  std::printf("URL : %s, OSnum : %lld\n", run.URL.c_str(), static_cast<long long>(OSnum));
  // Should the command end the process without a word, the line stays printed.
  std::fflush(stdout);
}

void Usage(Run& run) {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
  run.Fail();
}

// Before a command reads or changes what is installed: what a killed run
// left between a tree's rename and its last step is finished. A dry run
// changes nothing, so it leaves that too.
void FinishLeftCommits(Run& run) {
  if (run.dry_run) return;
  auto [here, err] = kio::Open(".", "r");
  if (!err) FinishCommits(run, here);
}

void dispatch(Run& run, int argc, char** argv) {
  std::vector<std::string> args = kobj::Repath(argc, argv);
  const std::string command = args.size() > 1 ? args[1] : std::string();
  std::vector<std::string> words(args.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(args.size())),
                                 args.end());
  const auto word = [&words](std::size_t i) { return i < words.size() ? words[i] : std::string(); };

  // The original forms, byte for byte as they always ran: framed, their
  // arguments taken as they stand.
  if (command == "unpack") {
    Frame(run);
    FinishLeftCommits(run);
    return func0(run, kio::Abs(word(0)));
  }
  if (command == "download" && words.size() <= 1) {
    Frame(run);
    if (!word(0).empty()) run.URL = word(0);
    return func1(run);
  }
  if (command == "help" || command == "--help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return;
  }
  if (!TakeOptions(run, command, words)) return Usage(run);

  // The commands that read or change what is installed.
  static constexpr std::string_view kInstalled[] = {"install", "upgrade", "rollback", "remove", "hold",
                                                    "unhold",  "verify",  "history",  "list"};
  if (std::find(std::begin(kInstalled), std::end(kInstalled), command) != std::end(kInstalled)) {
    FinishLeftCommits(run);
  }
  if (command == "download") {
    // Names after the URL pick packages without the dialogue.
    run.URL = words[0];
    return func1(run, std::vector<std::string>(words.begin() + 1, words.end()));
  }
  if (command == "install" && words.size() >= 2 && IsCatalogueURL(words[0])) {
    run.URL = words[0];
    return Install(run, std::vector<std::string>(words.begin() + 1, words.end()));
  }
  if (command == "upgrade" && !words.empty() && IsCatalogueURL(words[0])) {
    run.URL = words[0];
    return UpgradeFrom(run, std::vector<std::string>(words.begin() + 1, words.end()));
  }
  if (command == "upgrade" && words.size() == 1) {
    return Upgrade(run, kio::Abs(words[0]), run.allow_downgrade);
  }
  if (command == "rollback" && words.size() <= 1) return Rollback(run, word(0));
  if (command == "remove" && words.size() == 1) return Remove(run, words[0]);
  if (command == "hold" && words.size() == 1) return Hold(run, words[0], true);
  if (command == "unhold" && words.size() == 1) return Hold(run, words[0], false);
  if (command == "verify") return Verify(run, words);
  if (command == "history" && words.empty()) return History(run);
  if (command == "list" && words.size() <= 1) return List(run, word(0));

  // A command word the program knows, with words it does not take: the
  // usage, unframed as the command is.
  static constexpr std::string_view kKnown[] = {"download", "install", "upgrade", "rollback", "remove",
                                                "hold",     "unhold",  "verify",  "history",  "list"};
  if (std::find(std::begin(kKnown), std::end(kKnown), command) != std::end(kKnown)) return Usage(run);
  // Any other command word, as it always was: framed, then the usage.
  Frame(run);
  Usage(run);
}

}  // namespace

int main(int argc, char** argv) {
  // The closing handler: report a fault that ended the command, then, in
  // the framed forms, wait for ENTER. The exit status tells a script what a
  // person reads: 0 when the command did all it was asked, 1 after any error
  // line or a fault, 130 after an interrupt.
  Run run;
  try {
    dispatch(run, argc, argv);
  } catch (const kio::Fault& fault) {
    run.Fail();
    std::printf("critical : %s\n", fault.what());
  } catch (const std::exception& e) {
    // Only exhaustion of memory gets here; it is reported like a fault
    // instead of ending the process without a word.
    run.Fail();
    std::printf("critical : %s\n", e.what());
  }
  // Ctrl-C ended the command: the user is not asked for more.
  if (Interrupted()) return kInterruptedStatus;
  if (run.framed) kio::Input("press ENTER to exit... ");
  std::fflush(stdout);
  return run.failed ? 1 : 0;
}
