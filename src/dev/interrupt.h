// interrupt: Ctrl-C (SIGINT) and SIGTERM while a download or an unpack runs.
// Then the signal does not end the process on the spot: it is only noted,
// the running step stops at its next check and leaves its files in order (a
// download resumable, no scratch directory), one line says so, and the
// program ends with status 130 instead of waiting for ENTER. Outside those
// steps the signals keep their usual effect.
#pragma once

// The exit status of a program that an interrupt ended.
inline constexpr int kInterruptedStatus = 130;

// Notes SIGINT and SIGTERM for as long as it lives; then the signals go back
// to what they did before. A signal that is ignored (as for a command that a
// script runs in the background) stays ignored.
//
// Only the first signal is noted: a second one (Ctrl-C again, or SIGTERM)
// has the signal's usual effect, ending the process at once should the step
// be slow to stop, after it has erased the live line (see LineShown). That
// is safe: a download's state always describes bytes that are in its file,
// and the next unpack clears any scratch directory left.
class Interruptible {
 public:
  Interruptible();
  ~Interruptible();
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;
};

// True once SIGINT or SIGTERM has arrived while an Interruptible lived.
bool Interrupted();

// Tells whether a live line is on the terminal now, for a signal that ends
// the process to take it away first. LiveLine keeps it up to date.
void LineShown(bool shown);
