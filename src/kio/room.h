// The disk reserve that every writer keeps: what may still be written on a
// file system, asked before the bytes are written, never learnt from ENOSPC
// half-way through a file.
#pragma once

#include <cstdint>

#include "kio/error.h"

namespace kio {

// Whether `more` bytes may still be written on a file system of `size`
// bytes that has `free` bytes free for this user: no writer leaves less
// than `reserve` free, so that a piece that never ends, a size declared past
// what the disk holds, or a tree larger than its package said, fills no file
// system that the user (and every other program there) needs. The reserve is
// 5 % of the file system, at most 1 GiB and never under 8 MiB. `free` is
// what the file system has free, `beyond` what is free past the reserve (0
// when less than the reserve is free). Writing nothing always fits.
struct Room {
  std::int64_t reserve = 0;
  std::int64_t free = 0;
  std::int64_t beyond = 0;
  bool fits = false;
};
Room RoomFor(std::int64_t size, std::int64_t free, std::int64_t more);

// RoomFor on the file system that holds the open file or folder `fd`, as
// it is now. The bytes counted are not all that a write takes (a file's
// last block is taken whole, a folder's entry and a small record may
// follow), so a few blocks more are kept free. A file system that cannot
// tell its free space fits: it is written as before there was a reserve.
Room RoomOn(int fd, std::int64_t more);

// The refusal of a writer that would take the reserve, of kind kNoRoom:
// "no space: 15.0 MiB needed, 1.9 MiB free beyond the reserve".
Error NoRoom(std::int64_t more, const Room& room);

// RoomOn, as an error: none when `more` bytes fit, else NoRoom's.
Error Reserve(int fd, std::int64_t more);

// The reserve of a writer that writes many times, asked before each write:
// the free space is looked at only once the room it showed last time is
// spent, or kRecheck bytes later, so that other writers on the same file
// system (another download, say) cannot take the reserve by much while
// this one counts on the room it saw; not for every block.
class RoomBudget {
 public:
  static constexpr std::int64_t kRecheck = std::int64_t{64} << 20;
  // Whether `more` bytes may be written on the file system of `fd`; when
  // not, Seen() says why.
  bool Take(int fd, std::int64_t more);
  // The room at the last look.
  const Room& Seen() const { return seen_; }
  // The next Take looks again.
  void Forget() { left_ = 0; }

 private:
  std::int64_t left_ = 0;
  Room seen_;
};

}  // namespace kio
