// Start-up and dispatch of the package client.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "dev/interrupt.h"
#include "kio/kio.h"
#include "kobj/kobj.h"

namespace {

void dispatch(Run& run, int argc, char** argv) {
  std::vector<std::string> args = kobj::Repath(argc, argv);
  const std::size_t given = args.size();
  args.emplace_back();
  args.emplace_back();
  // Room for the words after a command's argument, which some commands take.
  if (args.size() < 5) args.resize(5);
  std::printf("URL : %s, OSnum : %lld\n", run.URL.c_str(), static_cast<long long>(OSnum));
  // Should the command end the process without a word, the line stays printed.
  std::fflush(stdout);
  const std::string& command = args[1];
  if (command == "unpack") {
    func0(run, kio::Abs(args[2]));
  } else if (command == "download") {
    if (!args[2].empty()) run.URL = args[2];
    // Names after the URL pick packages without the dialogue.
    func1(run, given > 3
                   ? std::vector<std::string>(args.begin() + 3, args.begin() + static_cast<std::ptrdiff_t>(given))
                   : std::vector<std::string>());
  } else if (command == "upgrade" && (args[3].empty() || args[3] == "--allow-downgrade") && args[4].empty()) {
    Upgrade(run, kio::Abs(args[2]), !args[3].empty());
  } else if (command == "rollback" && args[3].empty()) {
    Rollback(run, args[2]);
  } else if (command == "list") {
    List(run, args[2]);
  } else {
    std::printf("invalid argument : use following commands\n./~ unpack [path]\n./~ download [url]\n"
                "./~ download url name...\n./~ upgrade [path] [--allow-downgrade]\n./~ rollback [name]\n./~ list [url]\n");
    run.Fail();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The closing handler: report a fault that ended the command, then wait for
  // ENTER. The exit status tells a script what a person reads: 0 when the
  // command did all it was asked, 1 after any error line or a fault, 130
  // after an interrupt.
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
  kio::Input("press ENTER to exit... ");
  return run.failed ? 1 : 0;
}
