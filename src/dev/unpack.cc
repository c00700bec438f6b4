#include "dev/dev.h"

void func0(const std::string&) {}
