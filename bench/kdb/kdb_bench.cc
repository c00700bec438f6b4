// Speed of the kdb reader and writer on generated documents of every kind of
// entry, nested, at about 1 MiB and 16 MiB: both must stay linear in the text
// size, and Get constant in the number of entries. The catalogue case is the
// download command's listing: three pages of 20,000 packages read and looked up.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <string>

#include "kdb/kdb.h"

namespace {

// Every repetition runs on memory that the process already has: the heap
// keeps what is freed, and blocks up to 32 MiB come from it. Left alone,
// glibc moves its threshold for mapping large blocks afresh as blocks come
// and go, so a 16 MiB text's buffers were fresh pages (a fault per 4 KiB) in
// some repetitions and reused ones in others, by which case ran before.
const bool kSteadyHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

// Entries per MiB of generated text (about 168 bytes an entry).
constexpr int kEntriesPerMiB = 6250;

// A document of `entries` nested entries cycling through the seven kinds, with
// texts that need escapes and carry multi-byte characters.
std::string MakeDoc(int entries) {
  std::string text;
  text.reserve(static_cast<std::size_t>(entries) * 180);
  std::string hex;
  for (int b = 0; b < 380; ++b) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", (b * 37) & 255);
    hex += h;
  }
  const std::string words =
      "A package of tools#sfor#sthe console, with #\"quotes#\", a ## sign,#na second line and "
      "caf\xc3\xa9 \xe2\x82\xac signs;= kept as they are in every description text of the catalogue, "
      "which is read on every listing of the packages and so has to be read fast, whatever it holds, in one pass over its text";
  char line[128];
  for (int i = 0; i < entries; ++i) {
    switch (i % 7) {
      case 0: std::snprintf(line, sizeof line, "group%d = None\n", i / 7); text += line; break;
      case 1: text += ".name = \"" + words + "\"\n"; break;
      case 2: std::snprintf(line, sizeof line, ".size = %d; ", i); text += line; break;
      case 3: std::snprintf(line, sizeof line, ".ratio = %d.125\n", i); text += line; break;
      case 4: text += ".extra = False\n"; break;
      case 5: text += "..raw = '" + hex + "'\n"; break;
      case 6: std::snprintf(line, sizeof line, "..z = %d.5-2.25e-07i\n", i); text += line; break;
    }
  }
  return text;
}

const std::string& Doc(int mib) {
  static std::string one = MakeDoc(kEntriesPerMiB);
  static std::string sixteen = MakeDoc(16 * kEntriesPerMiB);
  return mib == 1 ? one : sixteen;
}

// Pushes the last run's data out of the core's caches, so that a small
// document is not read from them while a large one cannot be: the second
// argument of the benchmarks below (1: evict before each run).
void Evict() {
  static std::vector<char> scratch(32 << 20);
  for (std::size_t i = 0; i < scratch.size(); i += 64) scratch[i] = static_cast<char>(scratch[i] + 1);
  benchmark::ClobberMemory();
}

void BM_Read(benchmark::State& state) {
  const std::string& text = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto db = kdb::Initkdb();
    auto err = db.Read(text);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(db);
    // Dropping the document is not reading it.
    state.PauseTiming();
    db = kdb::toolbox();
    if (state.range(1)) Evict();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Read)->ArgsProduct({{1, 16}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  const std::string& text = Doc(static_cast<int>(state.range(0)));
  auto db = kdb::Initkdb();
  if (auto err = db.Read(text)) state.SkipWithError(err.message().c_str());
  std::size_t size = 0;
  for (auto _ : state) {
    auto [out, err] = db.Write();
    size = out.size();
    benchmark::DoNotOptimize(out);
    if (state.range(1)) {
      state.PauseTiming();
      out = std::string();
      Evict();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Write)->ArgsProduct({{1, 16}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_Get(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0)) * kEntriesPerMiB;
  auto db = kdb::Initkdb();
  if (auto err = db.Read(Doc(static_cast<int>(state.range(0))))) state.SkipWithError(err.message().c_str());
  std::vector<std::string> names;
  for (int g = 0; g < entries / 7; g += 97) names.push_back("group" + std::to_string(g) + "/extra/raw");
  std::size_t i = 0;
  for (auto _ : state) {
    auto [d, loc] = db.Get(names[i++ % names.size()]);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Get)->Arg(1)->Arg(16);

// Three catalogue pages of 20,000 packages: Read each, count the entries through
// Keys and fill the five fields with Get, as the download command lists them.
void BM_CatalogueList(benchmark::State& state) {
  std::string page;
  char line[256];
  for (int i = 0; i < 20000; ++i) {
    std::snprintf(line, sizeof line,
                  "%d = None\n.name = \"package%d\"\n.version = 1.%d\n.release = \"2026-01-02\"\n"
                  ".text = \"A#spackage#sthat#sdoes#sone#sthing#swell\"\n.num = %d\n",
                  i, i, i % 100, i % 9 + 1);
    page += line;
  }
  for (auto _ : state) {
    std::size_t listed = 0;
    for (int p = 0; p < 3; ++p) {
      auto db = kdb::Initkdb();
      if (auto err = db.Read(page)) state.SkipWithError(err.message().c_str());
      int count = 0;
      while (db.Keys.contains(std::to_string(count) + ".name")) ++count;
      for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        auto name = db.Get(n + ".name").first.Str;
        auto version = db.Get(n + ".version").first.Float;
        auto release = db.Get(n + ".release").first.Str;
        auto text = db.Get(n + ".text").first.Str;
        auto num = db.Get(n + ".num").first.Int;
        benchmark::DoNotOptimize(version + static_cast<double>(num));
        listed += name.size() + release.size() + text.size() > 0;
      }
    }
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_CatalogueList)->Unit(benchmark::kMillisecond);

}  // namespace
