#include "dev/state.h"

#include "dev/installed.h"

std::pair<bool, kio::Error> IsHeld(const kio::File&, const std::string&) { return {false, kio::Error()}; }

kio::Error NoteChange(const kio::File&, const Change&) { return kio::Error(); }
