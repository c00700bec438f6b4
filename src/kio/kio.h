// kio: the small helpers every other package shares. Each concern has its own
// header, and this one brings them all in:
//   error.h    the error value, the error of an errno, and the fault;
//   text.h     byte strings, hex text, numbers, text made safe for a terminal;
//   console.h  questions at the terminal, through one reader of standard input;
//   file.h     files by descriptor: opening, whole reads and writes, copies;
//   tree.h     what lies below a directory held open: opening, listing, removing;
//   path.h     absolute and cleaned paths, and the folder that holds a path;
//   room.h     the disk reserve that every writer keeps;
//   ours.h     whether a file is ours, by what it is used for.
#pragma once

#include "kio/console.h"
#include "kio/error.h"
#include "kio/file.h"
#include "kio/ours.h"
#include "kio/path.h"
#include "kio/room.h"
#include "kio/text.h"
#include "kio/tree.h"
