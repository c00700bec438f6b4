/*
 * Keeps one process-wide failure flag: once set, it stays set.
 */
#include "dev/dev.h"

namespace {
bool failed = false;
}  // namespace

void MarkFailed() { failed = true; }
bool Failed() { return failed; }
