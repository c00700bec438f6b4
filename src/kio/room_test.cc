// The disk reserve's rule and the words of a writer it stops.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kio/kio.h"

namespace {

TEST(RoomTest, AReserveOf5PercentBetween8MiBAnd1GiBStaysFree) {
  constexpr std::int64_t MiB = std::int64_t{1} << 20, GiB = MiB << 10;
  struct Case {
    std::int64_t size, free, more, reserve;
    bool fits;
  };
  const std::vector<Case> cases = {
      // 5 % of the file system
      {1000 * MiB, 500 * MiB, 450 * MiB, 50 * MiB, true},
      {1000 * MiB, 500 * MiB, 450 * MiB + 1, 50 * MiB, false},
      // never under 8 MiB, even where that is more than the disk
      {40 * MiB, 20 * MiB, 12 * MiB, 8 * MiB, true},
      {40 * MiB, 20 * MiB, 12 * MiB + 1, 8 * MiB, false},
      {4 * MiB, 4 * MiB, 1, 8 * MiB, false},
      // never over 1 GiB
      {100 * GiB, 2 * GiB, GiB, GiB, true},
      {100 * GiB, 2 * GiB, GiB + 1, GiB, false},
      {std::int64_t{1} << 62, std::int64_t{1} << 61, std::int64_t{1} << 60, GiB, true},
      // nothing to write fits, however full the disk already is
      {1000 * MiB, 0, 0, 50 * MiB, true},
      {1000 * MiB, 49 * MiB, 1, 50 * MiB, false},
      {0, 0, 1, 8 * MiB, false},
  };
  for (const auto& c : cases) {
    const kio::Room room = kio::RoomFor(c.size, c.free, c.more);
    EXPECT_EQ(room.reserve, c.reserve) << c.size << " " << c.free << " " << c.more;
    EXPECT_EQ(room.fits, c.fits) << c.size << " " << c.free << " " << c.more;
  }
}

TEST(RoomTest, ARefusalSaysWhatWasNeededAndWhatIsFreeBeyondTheReserve) {
  constexpr std::int64_t MiB = std::int64_t{1} << 20;
  const kio::Room room = kio::RoomFor(40 * MiB, 8 * MiB + MiB * 19 / 10, 15 * MiB);
  EXPECT_FALSE(room.fits);
  const kio::Error err = kio::NoRoom(15 * MiB, room);
  EXPECT_TRUE(err.is(kio::Error::Kind::kNoRoom));
  EXPECT_EQ(err.message(), "no space: 15.0 MiB needed, 1.9 MiB free beyond the reserve");
  // Less free than the reserve: nothing beyond it.
  EXPECT_EQ(kio::RoomFor(40 * MiB, MiB, 1).beyond, 0);
}

}  // namespace
