#include "dev/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <array>

namespace {

volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t line_shown = 0;

constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};
std::array<struct sigaction, 2> before;

// The first signal is only noted: the step sees it at its next check. A
// second one ends the process at once, as the signal would have without
// us, but first takes the live line away so that the shell's prompt starts
// a clean row. Only async-signal-safe calls: write, sigaction, raise.
void note(int signal) {
  if (interrupted == 0) {
    interrupted = 1;
    return;
  }
  if (line_shown != 0) {
    static constexpr char kErase[] = "\r\033[K";
    (void)!::write(STDOUT_FILENO, kErase, sizeof kErase - 1);
    line_shown = 0;
  }
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == signal) ::sigaction(signal, &before[i], nullptr);
  }
  // Delivered once this handler returns, with the effect restored.
  ::raise(signal);
}

}  // namespace

Interruptible::Interruptible() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], nullptr, &before[i]);
    if (before[i].sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = &note;
    // Neither signal breaks into the handler of the other: the second one
    // waits until the first is noted.
    ::sigemptyset(&act.sa_mask);
    for (int s : kSignals) ::sigaddset(&act.sa_mask, s);
    // Interrupted writes to the terminal go on rather than fail; the waits
    // of a transfer (poll) are broken all the same, whatever this flag says,
    // and the download checks the note as soon as its wait returns. A signal
    // that comes between that check and the next wait is seen when the wait
    // ends, within a second.
    act.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i], &act, nullptr);
  }
}

Interruptible::~Interruptible() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &before[i], nullptr);
}

bool Interrupted() { return interrupted != 0; }

void LineShown(bool shown) { line_shown = shown ? 1 : 0; }
