#include "dev/dev.h"

std::string URL = "https://pkg.example.com/Vandoria_Sub0/data/";

void func1() {}
