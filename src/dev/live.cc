#include "dev/live.h"

#include "dev/interrupt.h"

#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <limits>
#include <optional>
#include <vector>

namespace {

// "0:29", "12:05", "1:02:03"; empty from 100 hours on, which says nothing.
std::string clock_text(double seconds) {
  if (!(seconds >= 0) || seconds >= 100 * 3600) return "";
  const auto s = static_cast<long>(std::ceil(seconds));
  char buf[32];
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  }
  return buf;
}

// The code point of the UTF-8 sequence at the start of `s` and its length;
// a byte that starts no sequence is taken alone, as code point -1.
std::pair<long, std::size_t> next_char(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t n = b(0) < 0x80 ? 1 : b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
  if (n == 0 || n > s.size()) return {-1, 1};
  long cp = n == 1 ? b(0) : b(0) & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, n};
}

// The columns of one code point. The widths are the C library's for UTF-8,
// whatever locale the program runs in; what it does not know takes two, so
// the line is never wider than counted.
std::size_t char_columns(long cp) {
  if (cp >= 0x20 && cp < 0x7F) return 1;
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (cp < 0 || utf8 == locale_t{}) return 2;
  const locale_t was = ::uselocale(utf8);
  const int w = ::wcwidth(static_cast<wchar_t>(cp));
  ::uselocale(was);
  return w < 0 ? 2 : static_cast<std::size_t>(w);
}

// `text` cut to at most `columns`, whole characters only.
std::string cut(std::string_view text, std::size_t columns) {
  std::size_t keep = 0, used = 0;
  while (keep < text.size()) {
    const auto [cp, n] = next_char(text.substr(keep));
    used += char_columns(cp);
    if (used > columns) break;
    keep += n;
  }
  return std::string(text.substr(0, keep));
}

// The parts that are not empty, joined with `sep`.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// `name` and `fields` in `room` columns: the name cut to what is left, but to
// no fewer than `min_name` columns (its own width if less). Nothing when that
// does not fit.
std::optional<std::string> fit(std::string_view name, const std::vector<std::string>& fields,
                               std::string_view sep, std::size_t min_name, std::size_t room) {
  const std::string rest = join(fields, sep);
  const std::size_t used = Columns(rest);
  if (name.empty()) return used <= room ? std::optional(rest) : std::nullopt;
  const std::size_t need = rest.empty() ? 0 : used + Columns(sep);
  if (need > room || room - need < std::min(Columns(name), min_name)) return std::nullopt;
  return join({cut(name, room - need), rest}, sep);
}

// "37%" for `done` of `total`, never past 100; empty while the total is 0
// or unknown.
std::string share(std::int64_t done, std::int64_t total) {
  if (total <= 0) return "";
  const double part = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  return std::to_string(static_cast<int>(part * 100)) + "%";
}

// The room for a line on a terminal `width` columns wide (0: no limit). The
// last column stays free: some terminals wrap as soon as it is written.
std::size_t room_in(std::size_t width) { return width == 0 ? std::numeric_limits<std::size_t>::max() : width - 1; }

// The first of `forms` that fit, or nothing.
std::string first_fit(const std::vector<std::optional<std::string>>& forms) {
  for (const auto& form : forms) {
    if (form) return *form;
  }
  return "";
}

}  // namespace

std::size_t Columns(std::string_view text) {
  std::size_t columns = 0;
  while (!text.empty()) {
    const auto [cp, n] = next_char(text);
    columns += char_columns(cp);
    text.remove_prefix(n);
  }
  return columns;
}

std::string DownloadText(std::string_view name, const kcom::Transfer& t, double rate, std::size_t width,
                         std::size_t* form) {
  const bool stalled = t.quiet >= std::chrono::seconds(3);
  const std::string about = t.estimate ? "~" : "";
  const std::string pieces = std::to_string(t.piece + 1) + "/" + std::to_string(t.count);

  std::string bytes = kio::HumanBytes(static_cast<double>(t.bytes)), percent, left;
  if (t.total >= 0) bytes += " / " + about + kio::HumanBytes(static_cast<double>(t.total));
  // What came from the earlier file, and so was not fetched.
  if (t.reused > 0) bytes += " (" + kio::HumanBytes(static_cast<double>(t.reused)) + " reused)";
  if (t.total > 0) {
    percent = about + share(t.bytes, t.total);
    if (!stalled && t.wait.count() == 0 && rate > 0 && t.total > t.bytes) {
      const std::string time = clock_text(static_cast<double>(t.total - t.bytes) / rate);
      if (!time.empty()) left = about + time;
    }
  }
  std::string speed = stalled ? "stalled " + std::to_string(std::chrono::floor<std::chrono::seconds>(t.quiet).count()) + "s"
                              : kio::HumanBytes(rate) + "/s";
  if (t.wait.count() > 0) {
    // A wait before the next try is no stall: say what it waits for.
    const std::string in = " in " + std::to_string(std::chrono::ceil<std::chrono::seconds>(t.wait).count()) + "s";
    speed = t.busy ? "server busy, retry" + in
                   : "retry " + std::to_string(t.attempt) + "/" + std::to_string(t.attempts) + in;
  }
  const std::string flight = t.in_flight > 1 ? " (" + std::to_string(t.in_flight) + " in flight)" : "";

  const std::string amount = percent.empty() ? kio::HumanBytes(static_cast<double>(t.bytes)) : percent;
  const auto forms = [&](std::size_t room) {
    return std::vector<std::optional<std::string>>{
        fit(name, {"piece " + pieces + flight, bytes, percent, speed, left.empty() ? "" : left + " left"}, "  ", 12,
            room),
        fit(name, {pieces, amount, speed, left}, " ", 8, room),
        fit("", {amount, speed, left}, " ", 0, room),
        fit("", {amount, speed}, " ", 0, room),
        fit("", {amount}, " ", 0, room),
    };
  };
  const std::size_t room = room_in(width);
  if (form == nullptr) return first_fit(forms(room));
  // The form drawn last stays while it fits; a longer one comes back only
  // with columns to spare, so that the line does not change its form each
  // time a figure on it grows or shrinks by a digit.
  const auto roomy = forms(room < kSpare ? 0 : room - kSpare);
  const auto fitting = forms(room);
  for (std::size_t i = 0; i < fitting.size(); ++i) {
    if (i < *form ? roomy[i].has_value() : fitting[i].has_value()) {
      *form = i;
      return *fitting[i];
    }
  }
  *form = fitting.size();
  return "";
}

DownloadLine::DownloadLine(std::string name, Clock::time_point start) : name_(std::move(name)) {
  samples_.push_back({start, 0, 0});
}

void DownloadLine::Add(const kcom::Transfer& t, Clock::time_point now) {
  // Bytes kept from an earlier run, or copied from the earlier file, did
  // not move now: they have no rate.
  const Sample sample{now, t.bytes - t.kept - t.reused, t.in_flight};
  // Rounds can come thousands of times a second: those close together
  // share one sample, which keeps the most pieces any of them had in flight.
  if (samples_.size() > 2 && now - samples_[samples_.size() - 2].at < kSampleStep) {
    samples_.back() = {now, sample.moved, std::max(sample.in_flight, samples_.back().in_flight)};
  } else {
    samples_.push_back(sample);
  }
  // One sample older than the window stays: the rate spans it whole.
  while (samples_.size() > 2 && samples_[1].at <= now - kRateWindow) samples_.pop_front();
  last_ = t;
}

double DownloadLine::Rate() const {
  if (samples_.size() < 2) return 0;
  const Sample& from = samples_.front();
  const Sample& to = samples_.back();
  // Over a second at least: what arrives at the very start (a server's
  // first burst, buffers filling) is no rate the link keeps.
  const double seconds =
      std::max(std::chrono::duration<double>(to.at - from.at).count(), std::chrono::duration<double>(kRateFloor).count());
  return std::max<double>(0, static_cast<double>(to.moved - from.moved) / seconds);
}

std::string DownloadLine::Text(std::size_t width) {
  kcom::Transfer t = last_;
  // A piece ends and the next starts within one round, or not: the most in
  // flight over the last second says how many are at work.
  t.in_flight = 0;
  for (auto s = samples_.rbegin(); s != samples_.rend() && s->at >= samples_.back().at - kFlightWindow; ++s) {
    t.in_flight = std::max(t.in_flight, s->in_flight);
  }
  return DownloadText(name_, t, Rate(), width, &form_);
}

std::string UnpackText(const kpkg::Progress& p, std::chrono::duration<double> elapsed, std::size_t width) {
  const double rate = elapsed.count() > 0 ? static_cast<double>(p.done) / elapsed.count() : 0;
  const std::string step(p.step);
  const std::string bytes =
      kio::HumanBytes(static_cast<double>(p.done)) + " / " + kio::HumanBytes(static_cast<double>(p.total));
  const std::string percent = share(p.done, p.total), speed = kio::HumanBytes(rate) + "/s";
  const std::size_t room = room_in(width);
  return first_fit({
      fit("", {step, bytes, percent, speed}, "  ", 0, room),
      fit("", {step, percent, speed}, " ", 0, room),
      fit("", {step, percent}, " ", 0, room),
      fit("", {percent}, " ", 0, room),
  });
}

LiveLine::LiveLine() : on_(::isatty(STDOUT_FILENO) == 1) {}

LiveLine::~LiveLine() { Erase(); }

void LiveLine::Draw(const std::function<std::string(std::size_t width)>& text, bool now) {
  if (!on_) return;
  const auto at = Clock::now();
  if (drawn_ && !now && at - last_ < std::chrono::milliseconds(100)) return;
  last_ = at;
  winsize ws{};
  const std::size_t width = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
  const std::string line = "\r\033[K" + text(width);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  drawn_ = true;
  LineShown(true);
}

void LiveLine::Erase() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stdout);
  std::fflush(stdout);
  drawn_ = false;
  LineShown(false);
}
