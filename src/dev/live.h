// live: the one line that shows, on a terminal, how a long step goes. It is
// drawn over itself in place, never wider than the terminal (a wrapped line
// could not be redrawn), and erased before the next line is printed. Off a
// terminal nothing of it is printed, so scripted output stays as it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kcom/kcom.h"
#include "kpkg/kpkg.h"

// The columns that `text` (UTF-8) takes on a terminal: two for a wide
// character, none for a combining one.
std::size_t Columns(std::string_view text);

// The download line for a terminal `width` columns wide (0: no limit), for
// the download of `name` that has run for `elapsed`. Narrower than the
// terminal: a shorter form where the whole one does not fit, nothing at all
// where no form does.
std::string DownloadText(std::string_view name, const kcom::Transfer& t,
                         std::chrono::duration<double> elapsed, std::size_t width);

// The unpack line, alike: the step, its bytes, share and rate.
std::string UnpackText(const kpkg::Progress& p, std::chrono::duration<double> elapsed, std::size_t width);

class LiveLine {
 public:
  LiveLine();

  // True when standard output is a terminal: only then is anything drawn.
  bool on() const { return on_; }

  // Draws the line that `text` makes for the terminal's width over the one
  // before, at most ten times a second unless `now`.
  void Draw(const std::function<std::string(std::size_t width)>& text, bool now = false);

  // Takes the line away; what is printed next starts a clean row.
  void Erase();

 private:
  using Clock = std::chrono::steady_clock;

  Clock::time_point last_;
  bool on_;
  bool drawn_ = false;
};
