/*
 * Works out how much of a file system a writer may still fill. RoomOn reads the counters through a
 * descriptor and hands them to RoomFor, which holds the arithmetic alone; Reserve turns the answer
 * into an error. RoomBudget keeps part of an answer as an allowance and spends it before asking
 * again.
 */
#include "kio/room.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

#include "kio/text.h"

namespace kio {

namespace {

// Blocks of the file system kept free beyond the reserve for what a write
// takes besides its bytes.
constexpr fsblkcnt_t kSlackBlocks = 4;

}  // namespace

Room RoomFor(std::int64_t size, std::int64_t free, std::int64_t more) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  Room room;
  // 40 MiB gives 2 MiB, raised to 8; 1000 MiB gives 50 MiB; 100 GiB gives 5 GiB, cut to 1.
  room.reserve = std::max(8 * kMiB, std::min(1024 * kMiB, std::max<std::int64_t>(size, 0) / 20));
  room.free = std::max<std::int64_t>(free, 0);
  room.beyond = std::max<std::int64_t>(room.free - room.reserve, 0);
  // Nothing more to write fills nothing, however full the disk is already.
  room.fits = more <= 0 || room.beyond >= more;
  return room;
}

Room RoomOn(int fd, std::int64_t more) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) {
    Room room;
    room.free = room.beyond = std::numeric_limits<std::int64_t>::max();
    room.fits = true;
    return room;
  }
  const auto bytes = [&](fsblkcnt_t blocks) {
    const unsigned long unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Compared by division first, because the product itself could overflow.
    return static_cast<std::int64_t>(blocks > max / unit ? max : blocks * unit);
  };
  const std::int64_t free = bytes(fs.f_bavail);
  Room room = RoomFor(bytes(fs.f_blocks), std::max<std::int64_t>(free - bytes(kSlackBlocks), 0), more);
  // RoomFor saw the free space less the slack; callers get the full figure, while `beyond` stays
  // without the slack.
  room.free = free;
  return room;
}

Error NoRoom(std::int64_t more, const Room& room) {
  return Error("no space: " + HumanBytes(static_cast<double>(more)) + " needed, " +
                   HumanBytes(static_cast<double>(room.beyond)) + " free beyond the reserve",
               Error::Kind::kNoRoom);
}

Error Reserve(int fd, std::int64_t more) {
  const Room room = RoomOn(fd, more);
  return room.fits ? Error() : NoRoom(more, room);
}

bool RoomBudget::Take(int fd, std::int64_t more) {
  if (more <= left_) {
    left_ -= more;
    return true;
  }
  seen_ = RoomOn(fd, more);
  if (!seen_.fits) return false;
  // With 200 MiB beyond and 1 MiB taken, 64 MiB are left to spend, not 199.
  left_ = std::min(seen_.beyond - more, kRecheck);
  return true;
}

}  // namespace kio
