// A record's text from anywhere, as a record in the state folder may hold
// anything: the reader must never crash, must refuse past its caps, must
// read the text alike however it is cut into blocks, and a record it
// accepts must write a text that reads back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dev/record.h"

namespace {

bool Same(const Record& a, const Record& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path || a[i].dir != b[i].dir || a[i].mode != b[i].mode || a[i].size != b[i].size ||
        a[i].sha256 != b[i].sha256) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [record, err] = ParseRecord(text);
  // The same text in two blocks, cut where its first byte says.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  RecordReader reader;
  kio::Error split_err = reader.Feed(text.substr(0, cut));
  if (!split_err) split_err = reader.Feed(text.substr(cut));
  auto [split, end_err] = split_err ? std::pair<Record, kio::Error>() : reader.End();
  if (!split_err) split_err = end_err;
  if (static_cast<bool>(err) != static_cast<bool>(split_err)) std::abort();
  if (err) return 0;
  if (!Same(record, split) || record.size() > kMaxRecordEntries) std::abort();
  auto [back, back_err] = ParseRecord(RecordText(record));
  if (back_err || !Same(record, back)) std::abort();
  return 0;
}
