// The two commands of the program and the build settings they read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Operating-system number of this build: the payload that `unpack` picks.
inline constexpr std::int64_t OSnum = DEV_OSNUM;

// Catalogue base URL, ending in "/"; `download URL` replaces it for the run.
extern std::string URL;

// Marks the run as failed: it then ends with exit status 1, after the
// closing prompt. Every path that prints an error line calls it, so that a
// script can tell a failed command from one that did all it was asked.
void MarkFailed();
bool Failed();

// The unpack command: unpacks the package at the absolute `path`.
void func0(const std::string& path);

// The download command: lists the catalogue under URL and downloads the
// packages whose numbers the user types; given `names`, downloads those
// packages without the dialogue.
void func1(const std::vector<std::string>& names = {});

// The upgrade command: unpacks the package at the absolute `path` as the
// unpack command does, or, over an installed version of the same package,
// puts it in that version's place when it is newer (or, when
// `allow_downgrade`, older) and keeps the replaced one for a rollback.
void Upgrade(const std::string& path, bool allow_downgrade);

// The rollback command: puts the previous version of the package folder
// `name` back in its place; the version it replaces becomes the previous.
void Rollback(const std::string& name);

// The list command: what is installed, and with a catalogue URL, which of it
// that catalogue offers in a higher version.
void List(const std::string& url);
