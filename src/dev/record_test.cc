// The record of what was put in place, as text and back, and the history's
// lines from runs that append at once.
#include "dev/record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "dev/state.h"
#include "kpack/fixture.h"

namespace {

kzip::Made File(std::string path, unsigned mode, std::int64_t size, std::uint8_t fill) {
  kzip::Made m;
  m.path = std::move(path);
  m.mode = mode;
  m.size = size;
  m.sha256.fill(fill);
  return m;
}

kzip::Made Dir(std::string path, unsigned mode) {
  kzip::Made m;
  m.path = std::move(path);
  m.dir = true;
  m.mode = mode;
  return m;
}

bool Same(const kzip::Made& a, const kzip::Made& b) {
  return a.path == b.path && a.dir == b.dir && a.mode == b.mode && a.size == b.size && a.sha256 == b.sha256;
}

TEST(Record, PathsOfAnyBytesComeBackAsTheyWere) {
  const Record record = {Dir("a b", 0755), File("a b/100% sure", 0644, 12, 0xab),
                         File("line\nfeed\ttab\x7f\x1b", 04711, 0, 0x00), File("\xc3\xa9t\xc3\xa9", 0600, 1 << 30, 0xff)};
  const std::string text = RecordText(record);
  // One line an entry: no byte of a path breaks a line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  auto [back, err] = ParseRecord(text);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(back.size(), record.size());
  for (std::size_t i = 0; i < record.size(); ++i) EXPECT_TRUE(Same(back[i], record[i])) << record[i].path;
  // Fed in blocks of any size, the same record.
  RecordReader reader;
  for (char c : text) ASSERT_FALSE(reader.Feed(std::string_view(&c, 1)));
  EXPECT_EQ(reader.End().first.size(), record.size());
}

TEST(Record, AnythingButAWellFormedRecordIsRefused) {
  const std::string head = "dev record 1\n";
  const std::string hash(64, 'a');
  const struct {
    std::string text, why;
  } cases[] = {
      {"", "empty"},
      {"dev record 2\n", "another format"},
      {head + "x 644 1 " + hash + " f\n", "unknown type"},
      {head + "f 10000 1 " + hash + " f\n", "mode beyond the permission bits"},
      {head + "f 648 1 " + hash + " f\n", "mode not octal"},
      {head + "f 644 -1 " + hash + " f\n", "negative size"},
      {head + "f 644 99999999999999999999 " + hash + " f\n", "size out of range"},
      {head + "d 755 3 - d\n", "a folder with a size"},
      {head + "f 644 1 " + hash.substr(1) + " f\n", "short hash"},
      {head + "f 644 1 " + std::string(64, 'G') + " f\n", "hash not hex"},
      {head + "d 755 0 " + hash + " d\n", "a folder with a hash"},
      {head + "f 644 1 " + hash + " \n", "empty path"},
      {head + "f 644 1 " + hash + " ../x\n", "a path that climbs out"},
      {head + "f 644 1 " + hash + " /etc/passwd\n", "an absolute path"},
      {head + "f 644 1 " + hash + " a//b\n", "a path in two ways"},
      {head + "f 644 1 " + hash + " a%2\n", "an escape cut short"},
      {head + "f 644 1 " + hash + " a%00b\n", "a NUL byte"},
      {head + "f 644 1 " + hash + " a\tb\n", "a raw control character"},
      {head + "f 644 1 " + hash + " a\nf 644 1 " + hash + " a\n", "a path twice"},
      {head + "f 644 1 " + hash + " a", "cut short"},
      {head + "f 644 1 " + hash + " " + std::string(kMaxRecordLine, 'a') + "\n", "a line too long"},
  };
  for (const auto& c : cases) EXPECT_TRUE(ParseRecord(c.text).second) << c.why;
  EXPECT_FALSE(ParseRecord(head + "f 644 1 " + hash + " a%25b\n").second);
}

// A record past either cap is refused as the line that crosses it comes,
// before the rest is held: one of many short lines, or of few long ones.
TEST(Record, ARecordPastItsCapsIsRefused) {
  const std::string hash(64, 'a');
  struct Case {
    std::string why;
    std::size_t path;   // bytes of each line's path
    std::size_t lines;  // the line that is refused, from the first entry
    std::string error;
  };
  const std::size_t long_line = 8 + 64 + 1 + 8000 + 1;  // "f 644 1 HASH PATH\n"
  const std::vector<Case> cases = {
      {"entries", 8, kMaxRecordEntries + 1, "record of more entries than any tree kept"},
      {"bytes", 8000, (kMaxRecordBytes - 13) / long_line + 1, "record larger than any tree kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RecordReader reader;
    ASSERT_FALSE(reader.Feed("dev record 1\n"));
    kio::Error err;
    std::size_t fed = 0;
    // Each path once: its line's number, then padding.
    const std::string head = "f 644 1 " + hash + " ";
    std::string line;
    while (!err && fed <= c.lines) {
      line = head;
      line += std::to_string(fed);
      line.resize(head.size() + c.path, 'x');
      line += '\n';
      err = reader.Feed(line);
      ++fed;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(fed, c.lines);
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(Record, SavedAndLoadedThroughThePrivateFolder) {
  kpack::ScratchDir dir;
  auto [here, err] = kio::Open(dir.path.string(), "r");
  ASSERT_FALSE(err);
  EXPECT_FALSE(LoadRecord(here, "app").first);  // none yet, and no error
  const Record one = {File("f", 0644, 1, 1)}, two = {File("f", 0644, 2, 2), File("g", 0644, 3, 3)};
  ASSERT_FALSE(SaveRecord(here, "app", one));
  ASSERT_FALSE(KeepRecord(here, "app"));
  ASSERT_FALSE(SaveRecord(here, "app", two));
  EXPECT_EQ(LoadRecord(here, "app").first->size(), 2u);
  EXPECT_EQ(LoadRecord(here, "app", true).first->size(), 1u);
  ASSERT_FALSE(SwapRecords(here, "app"));
  EXPECT_EQ(LoadRecord(here, "app").first->size(), 1u);
  EXPECT_EQ(LoadRecord(here, "app", true).first->size(), 2u);
  // Installed without a record: the older previous record must not stand
  // for the tree that goes to the previous versions.
  ::unlink((dir.path / ".state/records/app").c_str());
  ASSERT_FALSE(KeepRecord(here, "app"));
  EXPECT_FALSE(LoadRecord(here, "app", true).first);
  // Only one side: it moves across.
  ASSERT_FALSE(SaveRecord(here, "app", one));
  ASSERT_FALSE(SwapRecords(here, "app"));
  EXPECT_FALSE(LoadRecord(here, "app").first);
  EXPECT_EQ(LoadRecord(here, "app", true).first->size(), 1u);
  // A record that is not ours alone, or not a file, is not read.
  kpack::WriteText(dir.path / ".state/records/app", RecordText(one));
  ::chmod((dir.path / ".state/records").c_str(), 0777);
  EXPECT_TRUE(LoadRecord(here, "app").second);
  // Nor one that others could have written, or that has another name.
  ::chmod((dir.path / ".state/records").c_str(), 0700);
  ASSERT_FALSE(LoadRecord(here, "app").second);
  ::chmod((dir.path / ".state/records/app").c_str(), 0620);
  EXPECT_TRUE(LoadRecord(here, "app").second);
  ::chmod((dir.path / ".state/records/app").c_str(), 0600);
  std::filesystem::create_hard_link(dir.path / ".state/records/app", dir.path / "elsewhere");
  EXPECT_TRUE(LoadRecord(here, "app").second);
  std::filesystem::remove(dir.path / "elsewhere");
  EXPECT_FALSE(LoadRecord(here, "app").second);
}

TEST(Record, PlacedFromBesideTheTreeOrWrittenAfresh) {
  // The record that was written beside the tree is renamed into place, and
  // none is left behind; without one there, the record is written anew.
  kpack::ScratchDir dir;
  std::filesystem::create_directory(dir.path / "scratch");
  auto [here, err] = kio::Open(dir.path.string(), "r");
  auto [scratch, scratch_err] = kio::Open((dir.path / "scratch").string(), "r");
  ASSERT_FALSE(err || scratch_err);
  const Record beside = {Dir("d", 0755), File("d/f", 0644, 1, 1)}, anew = {File("g", 0600, 2, 2)};
  ASSERT_FALSE(WriteRecord(scratch, beside));
  EXPECT_TRUE(WriteRecord(scratch, anew));  // one a scratch directory, never written through
  ASSERT_FALSE(PlaceRecord(here, scratch, "app", anew));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "scratch/record"));
  const auto placed = LoadRecord(here, "app").first;
  ASSERT_TRUE(placed && placed->size() == 2u);
  EXPECT_TRUE(Same((*placed)[1], beside[1]));
  ASSERT_FALSE(PlaceRecord(here, scratch, "app", anew));
  const auto written = LoadRecord(here, "app").first;
  ASSERT_TRUE(written && written->size() == 1u);
  EXPECT_TRUE(Same((*written)[0], anew[0]));
}

TEST(History, TwoRunsAppendingAtOnceLoseNoLine) {
  kpack::ScratchDir dir;
  constexpr int kLines = 300;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      auto [here, err] = kio::Open(dir.path.string(), "r");
      std::string name = "p";
      name += static_cast<char>('0' + c);
      for (int i = 0; i < kLines && !err; ++i) {
        err = NoteChange(here, Change{"hold", name, std::to_string(i), "-", "ok"});
      }
      ::_exit(err ? 1 : 0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Every line whole, and each run's lines all there, in its order.
  std::istringstream lines(kpack::ReadText(dir.path / ".state/history"));
  int next[2] = {0, 0};
  for (std::string line; std::getline(lines, line);) {
    const auto fields = std::count(line.begin(), line.end(), '\t');
    ASSERT_EQ(fields, 5) << line;
    const int c = line.find("\tp1\t") != std::string::npos;
    std::ostringstream want;
    want << "\thold\tp" << c << "\t" << next[c] << "\t-\tok";
    EXPECT_NE(line.find(want.str()), std::string::npos) << line;
    ++next[c];
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

}  // namespace
