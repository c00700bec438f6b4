#include "dev/interrupt.h"

#include <signal.h>

#include <array>

namespace {

volatile sig_atomic_t interrupted = 0;

constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};
std::array<struct sigaction, 2> before;

// Nothing but the note: the step sees it at its next check.
void note(int) { interrupted = 1; }

}  // namespace

Interruptible::Interruptible() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], nullptr, &before[i]);
    if (before[i].sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = &note;
    ::sigemptyset(&act.sa_mask);
    // Interrupted writes to the terminal go on rather than fail; the waits
    // of a transfer (poll) are broken all the same, whatever this flag says,
    // and the download checks the note as soon as its wait returns. A signal
    // that comes between that check and the next wait is seen when the wait
    // ends, within a second.
    act.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(kSignals[i], &act, nullptr);
  }
}

Interruptible::~Interruptible() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &before[i], nullptr);
}

bool Interrupted() { return interrupted != 0; }
