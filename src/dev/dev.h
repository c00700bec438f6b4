// The two commands of the program and the build settings they read.
#pragma once

#include <cstdint>
#include <string>

// Operating-system number of this build: the payload that `unpack` picks.
inline constexpr std::int64_t OSnum = DEV_OSNUM;

// Catalogue base URL, ending in "/"; `download URL` replaces it for the run.
extern std::string URL;

// The unpack command: unpacks the package at the absolute `path`.
void func0(const std::string& path);

// The download command: lists the catalogue under URL and downloads the
// packages whose numbers the user types.
void func1();
