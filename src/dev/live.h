// live: the one line that shows, on a terminal, how a long step goes. It is
// drawn over itself in place, never wider than the terminal (a wrapped line
// could not be redrawn), and erased before the next line is printed. Off a
// terminal nothing of it is printed, so scripted output stays as it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "kcom/kcom.h"
#include "kpkg/kpkg.h"

// The columns that `text` (UTF-8) takes on a terminal: two for a wide
// character, none for a combining one.
std::size_t Columns(std::string_view text);

// The download line for a terminal `width` columns wide (0: no limit), for
// the download of `name` that moves `rate` bytes a second. Narrower than the
// terminal: a shorter form where the whole one does not fit, nothing at all
// where no form does. With `form`, the form drawn last (0 the longest) stays
// while it fits, and a longer one is taken only when it fits with kSpare
// columns to spare; `form` is then set to the form drawn.
inline constexpr std::size_t kSpare = 4;
std::string DownloadText(std::string_view name, const kcom::Transfer& t, double rate, std::size_t width,
                         std::size_t* form = nullptr);

// The line of one download, drawn again and again: it keeps what it has
// seen, so that the line holds still while the transfer changes from one
// round to the next. The rate is taken over the last kRateWindow, the
// pieces in flight are the most over the last kFlightWindow, and the form
// changes only when the width needs another.
class DownloadLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kRateWindow = std::chrono::seconds(5);
  static constexpr Clock::duration kRateFloor = std::chrono::seconds(1);
  static constexpr Clock::duration kFlightWindow = std::chrono::seconds(1);
  static constexpr Clock::duration kSampleStep = std::chrono::milliseconds(50);

  DownloadLine(std::string name, Clock::time_point start);

  // Notes the transfer as it stands at `now`: called on every report of it.
  void Add(const kcom::Transfer& t, Clock::time_point now);
  // Bytes a second moved over the last kRateWindow, divided by no less
  // than kRateFloor: what comes in the first moments does not make a rate.
  double Rate() const;
  // The line for the last transfer noted.
  std::string Text(std::size_t width);

 private:
  struct Sample {
    Clock::time_point at;
    std::int64_t moved;  // bytes moved by this run so far
    int in_flight;
  };

  std::string name_;
  std::deque<Sample> samples_;  // from the last before the window on
  kcom::Transfer last_;
  std::size_t form_ = 0;
};

// The unpack line, alike: the step, its bytes, share and rate.
std::string UnpackText(const kpkg::Progress& p, std::chrono::duration<double> elapsed, std::size_t width);

class LiveLine {
 public:
  LiveLine();
  // Erases the line: also on the ways out that skip the call.
  ~LiveLine();
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;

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
