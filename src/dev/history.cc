// The history command: the changes to what is installed, oldest first, as
// the history file keeps them.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "dev/dev.h"
#include "dev/installed.h"
#include "dev/state.h"
#include "kio/kio.h"

void History(Run& run) {
  auto [here, here_err] = kio::Open(".", "r");
  if (here_err) throw kio::Fault("cannot open the program's folder : " + here_err.message());
  auto [file, err] = OpenHistory(here);
  if (err) {
    run.Fail();
    std::printf("cannot read the history\n");
    kio::Cause("history ./" + std::string(kStateDir) + "/history", err.message());
    return;
  }
  if (!file) return;
  // The lines were made visible as they were written, but one that did not
  // come that way (a crash mid-write, an earlier version, a hand) must not
  // drive the terminal either: each field is made visible again, which
  // leaves visible text as it is. A line is shown up to kHistoryLine, and
  // the file is read a block at a time, so nothing in it is held whole.
  kio::Bytes block(std::size_t{1} << 20);
  std::string line, out;
  std::size_t number = 0;
  bool cut = false;
  const auto show = [&] {
    ++number;
    for (std::size_t at = 0;;) {
      const std::size_t tab = std::min(line.find('\t', at), line.size());
      kio::AppendVisible(out, std::string_view(line).substr(at, tab - at));
      if (tab == line.size()) break;
      out += '\t';
      at = tab + 1;
    }
    out += '\n';
    if (cut) kio::Cause("history", "line " + std::to_string(number) + " is longer than " +
                                       std::to_string(kHistoryLine) + " bytes: cut");
    line.clear();
    cut = false;
  };
  for (;;) {
    auto [got, read_err] = kio::ReadFull(file, block);
    std::string_view text(reinterpret_cast<const char*>(block.data()), got);
    while (!text.empty()) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      const std::size_t room = kHistoryLine - 1 - line.size();
      line.append(text.substr(0, std::min(end, room)));
      cut = cut || end > room;
      if (end == text.size()) break;
      show();
      text.remove_prefix(end + 1);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
    if (read_err) {
      run.Fail();
      std::printf("cannot read the history\n");
      kio::Cause("history", read_err.message());
      return;
    }
    if (got < block.size()) break;
  }
  // A last line without its line feed: a write that a crash cut short.
  if (!line.empty() || cut) {
    show();
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
}
