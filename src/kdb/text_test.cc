#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "kdb/kdb.h"
#include "kdb/text.h"

namespace {

using C = std::complex<double>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads `text` into a new document and writes it back.
struct Round {
  kio::Error read;
  std::string written;
};
Round ReadWrite(std::string_view text) {
  auto db = kdb::Initkdb();
  Round r;
  r.read = db.Read(text);
  auto [out, err] = db.Write();
  EXPECT_FALSE(err) << err.message();
  r.written = out;
  return r;
}

constexpr std::string_view kWorked =
    "pkg = None\n"
    ".name = \"demo#sapp\"\n"
    ".size = 3; .ratio = 0.5\n"
    ".extra = None\n"
    "..raw = 'FF00'\n"
    "..z = 1.5+2i\n"
    "ok = True\n";

TEST(KdbText, WorkedExample) {
  auto db = kdb::Initkdb();
  ASSERT_FALSE(db.Read(kWorked));
  EXPECT_EQ(db.Kinds, (std::vector<std::uint8_t>{0, 6, 2 + 16, 3, 0, 5, 4, 1}));
  EXPECT_EQ(db.Values, (std::vector<std::int64_t>{0, 0, 3, 0, 0, 1, 0, 1}));
  EXPECT_EQ(db.Keys.size(), 8u);
  EXPECT_EQ(db.Keys.at("pkg.extra.raw"), 5);
  EXPECT_EQ(db.Blobs, (std::vector<kio::Bytes>{kio::ToBytes("demo app"), {0xff, 0x00}}));
  EXPECT_EQ(db.Floats, std::vector<double>{0.5});
  EXPECT_EQ(db.Complexes, std::vector<C>{C(1.5, 2)});
  EXPECT_EQ(db.Stack, (std::vector<std::string>{"ok"}));
  auto [text, err] = db.Write();
  EXPECT_FALSE(err);
  EXPECT_EQ(text,
            "pkg = None\n"
            "pkg.name = \"demo#sapp\"\n"
            "pkg.size = 3; pkg.ratio = 0.5\n"
            "pkg.extra = None\n"
            "pkg.extra.raw = 'ff00'\n"
            "pkg.extra.z = 1.5+2i\n"
            "ok = True\n");
}

// What a text reads as, shown through the writer; `error` is the exact message
// of a failed Read, and `written` what the entries stored before it give.
TEST(KdbText, ReadCases) {
  struct Case {
    std::string text, written, error;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"no setter here\n# a remark; another\n\n\r\n", "", ""},
      {"name only; a = 1", "a = 1\n", ""},
      // Faults: the whole line with its LF, also for the last line without one.
      {"=1", "", "invalid key : =1\n"},
      {"a = 1\n =2 \nb = 3\n", "a = 1\n", "invalid key :  =2 \n"},
      {"a = 1; =2", "a = 1; ", "invalid key : a = 1; =2\n"},
      {"a =", "", "invalid value : a =\n"},
      {"a = ;\n", "", "invalid value : a = ;\n"},
      {"a = 1; b = \"x\r\nc = 2\n", "a = 1; ", "invalid value : a = 1; b = \"x\r\n"},
      {"a = \"x#t\"", "", "invalid escaping : a = \"x#t\"\n"},
      {"a = \"x#", "", "invalid escaping : a = \"x#\n"},
      {"a = \"#\xc3\xa9\"", "", "invalid escaping : a = \"#\xc3\xa9\"\n"},
      // Names that cannot be placed.
      {". = 1", "", "invalid key : . = 1\n"},
      {"/ = 1", "", "invalid key : / = 1\n"},
      {".a = 1", "", "invalid key : .a = 1\n"},
      {"a = 1\n..b = 2\n", "a = 1\n", "invalid key : ..b = 2\n"},
      // Spaces and CRs vanish outside quotes; tabs do not.
      {"a b = 1 2", "ab = 12\n", ""},
      {"a = 1\r\n", "a = 1\n", ""},
      {"a = 1\t", "a = 0\n", ""},
      {"a\tb = 1", "a\tb = 1\n", ""},
      // Entry endings.
      {"a = 1; b = 2", "a = 1; b = 2\n", ""},
      {"a = 1;", "a = 1; ", ""},
      {"a = \"x\" junk; b = 'ab' cd", "a = \"x\"; b = ''\n", ""},
      // Duplicates: the last one counts, at its own position.
      {"a = 1\nb = 2\na = 3\n", "b = 2\na = 3\n", ""},
      // Nesting.
      {"a = 1\n.b = 2\n..c = 3\n.d = 4\ne.f = 5\n.g = 6\n",
       "a = 1\na.b = 2\na.b.c = 3\na.d = 4\ne.f = 5\ne.f.g = 6\n", ""},
      {"a = 1\n/b = 2\n//c = 3\nx/y = 4\n", "a = 1\na.b = 2\na.b.c = 3\nx.y = 4\n", ""},
      {"a.. = 1\n.b = 2", "a.. = 1\na...b = 2\n", ""},
      // Kinds, in the order of their tests.
      {"a = None; b = True; c = False", "a = None; b = True; c = False\n", ""},
      {"a = \"None\"; b = \"True\"", "a = \"None\"; b = \"True\"\n", ""},
      {"x = true; y = none; z = 1e5; w = inf", "x = 0; y = 0; z = 0; w = 0\n", ""},
      {"v = 1.0e5; w = 1.5.5; u = +.5", "v = 100000.0; w = 0.0; u = 0.5\n", ""},
      {"a = 'ABcd'; b = 'abc'; c = '; d = ''; e = 'zz'; f = 'abi",
       "a = 'abcd'; b = ''; c = ''; d = ''; e = ''; f = 'ab'\n", ""},
      {"a = 3i; b = hi; c = 1.5-2.5i; d = 1e+5i", "a = 0+3i; b = 0+0i; c = 1.5-2.5i; d = 0+100000i\n", ""},
      {"a = +5; b = -0; c = --5; d = 5-; e = -; f = 1 000", "a = 5; b = 0; c = 0; d = 0; e = 0; f = 1000\n", ""},
      {"a = 9223372036854775807; b = 9223372036854775808; c = -9223372036854775808",
       "a = 9223372036854775807; b = 9223372036854775807; c = -9223372036854775808\n", ""},
      {"a = -9223372036854775809; b = 99999999999999999999999", "a = -9223372036854775808; b = 9223372036854775807\n", ""},
      // Quoted values keep every character; the escapes are resolved.
      {"a = \" x ;=\r#\"#n##\"", "a = \"#sx#s;=\r#\"#n##\"\n", ""},
      {"a = \"\"", "a = \"\"\n", ""},
      // Bytes outside valid UTF-8 become U+FFFD, one each; valid ones stay.
      {"a = \"\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80|\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"",
       "a = \"" + std::string(10, '?') + "|\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"\n", ""},
      {"\xe2\x82k = \"\xe2\x82\"", "??k = \"??\"\n", ""},
      {"a = \"x\xe2\x82", "", "invalid value : a = \"x\xe2\x82\n"},
  };
  const std::string kFFFD = "\xEF\xBF\xBD";
  for (const auto& c : cases) {
    std::string want;  // '?' in the table stands for U+FFFD
    for (char ch : c.written) want += ch == '?' ? kFFFD : std::string(1, ch);
    auto r = ReadWrite(c.text);
    EXPECT_EQ(r.read.message(), c.error) << c.text;
    EXPECT_EQ(r.written, want) << c.text;
  }
}

TEST(KdbText, KindsAndValuesRead) {
  auto db = kdb::Initkdb();
  ASSERT_FALSE(db.Read("s = \"a#\"b\"\nb = 'ABcd'\nf = -0.0\nz = -1e-05-2i\ni = -42\n"));
  EXPECT_EQ(db.Get("s").first.Str, "a\"b");
  EXPECT_EQ(db.Get("b").first.Bytes, (kio::Bytes{0xab, 0xcd}));
  auto f = db.Get("f").first;
  EXPECT_EQ(f.Kind, "float");
  EXPECT_TRUE(f.Float == 0 && std::signbit(f.Float));
  EXPECT_EQ(db.Get("z").first.Complex, C(-1e-05, -2));
  EXPECT_EQ(db.Get("i").first.Int, -42);
}

TEST(KdbText, TwoReadsIntoOneDocument) {
  auto db = kdb::Initkdb();
  ASSERT_FALSE(db.Read("a = 1\nb = 2\n.c = 3"));
  ASSERT_FALSE(db.Read("d = 4\na = 5\n"));
  EXPECT_EQ(db.Write().first, "b = 2\nb.c = 3\nd = 4\na = 5\n");
  EXPECT_EQ(db.Get("a").second, (kdb::Locator{4, 2, 5}));
  // Each Read starts with an empty Stack.
  EXPECT_EQ(db.Read(".e = 6").message(), "invalid key : .e = 6\n");
  EXPECT_EQ(db.Kinds.size(), 5u);
}

// A long first name and short lines below it: each line names the long name
// again, so that a text of n bytes could fill Keys with about n^2 / 20 bytes of
// names (209 KB took 1.6 GB), or cost as many steps with one name again and
// again. Full names may take kNameBytesPerTextByte bytes for each byte of the
// text and kNameBytesFloor besides: the text that just fits is read, and one
// line more is refused at that line, the entries before it kept.
TEST(KdbText, NestedNamesAreBounded) {
  const std::string first(64 << 10, 'n');
  for (const char* child : {".c%05zu=1\n", ".c00000=1\n"}) {  // new names, or one again
    auto text = [&](std::size_t lines) {
      std::string t = first + "=1\n";
      char line[16];
      for (std::size_t i = 0; i < lines; ++i) {
        std::snprintf(line, sizeof line, child, i);
        t += line;
      }
      return t;
    };
    // Each line has 10 bytes and names `first` and 7 bytes more.
    auto fit = [&](std::size_t lines) {
      return first.size() + lines * (first.size() + 7) <=
             kdb::kNameBytesFloor + kdb::kNameBytesPerTextByte * (first.size() + 3 + 10 * lines);
    };
    std::size_t lines = 0;
    while (fit(lines + 1)) ++lines;
    ASSERT_GT(lines, 10u);

    auto db = kdb::Initkdb();
    EXPECT_FALSE(db.Read(text(lines))) << child;
    EXPECT_EQ(db.Kinds.size(), lines + 1);
    db = kdb::Initkdb();
    char last[16];
    std::snprintf(last, sizeof last, child, lines);
    EXPECT_EQ(db.Read(text(lines + 1)).message(), std::string("names too long : ") + last) << child;
    EXPECT_EQ(db.Kinds.size(), lines + 1);
    EXPECT_TRUE(db.Keys.contains(first + ".c00000"));
  }
}

// Documents of the kinds the client reads, each larger than the floor of the
// bound on names, and the ones that nest most: they are read whole.
TEST(KdbText, SoundDocumentsStayWithinTheNameBound) {
  struct Case {
    std::string what, text;
    std::size_t names;
  };
  std::vector<Case> cases;
  std::string page;
  char line[256];
  for (int i = 0; i < 20000; ++i) {
    std::snprintf(line, sizeof line,
                  "%d = None\n.name = \"package%d\"\n.version = 1.%d\n.release = \"2026-01-02\"\n"
                  ".text = \"A#spackage#sthat#sdoes#sone#sthing#swell\"\n.num = %d\n",
                  i, i, i % 100, i % 9 + 1);
    page += line;
  }
  cases.push_back({"catalogue", page, 6 * 20000});
  std::string sign = "sign = '";
  sign.append(4 << 20, 'a').append("'\n.key = \"").append(800, 'K').append("\"\n");
  cases.push_back({"signature", sign, 2});
  std::string deep;  // every level below the one before it
  for (int i = 0; i < 1500; ++i) deep.append(i, '.').append("a = 1\n");
  cases.push_back({"deep", deep, 1500});
  std::string wide = "package.extension.group = None\n";  // many short lines below one long name
  for (int i = 0; i < 100000; ++i) wide.append(".k").append(std::to_string(i)).append(" = 1\n");
  cases.push_back({"wide", wide, 100001});

  for (const auto& c : cases) {
    ASSERT_GT(c.text.size(), kdb::kNameBytesFloor) << c.what;
    auto db = kdb::Initkdb();
    EXPECT_FALSE(db.Read(c.text)) << c.what;
    EXPECT_EQ(db.Keys.size(), c.names) << c.what;
  }
}

// Values written by conv and read back: the written text, and the value the
// reader gives for it.
TEST(KdbText, RoundTrips) {
  struct Case {
    kdb::Value value;
    std::string text;
    kdb::Value back;
  };
  const std::vector<Case> cases = {
      {nullptr, "None", nullptr},
      {true, "True", true},
      {false, "False", false},
      {std::int64_t{-7}, "-7", std::int64_t{-7}},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"a #b\n\"c\"\r;=", "\"a#s##b#n#\"c#\"\r;=\"", "a #b\n\"c\"\r;="},
      {"", "\"\"", ""},
      {"##s", "\"####s\"", "##s"},
      {kio::Bytes{0, 0xab, 0xff}, "'00abff'", kio::Bytes{0, 0xab, 0xff}},
      {kio::Bytes{}, "''", kio::Bytes{}},
      {0.5, "0.5", 0.5},
      {2.0, "2.0", 2.0},
      {-0.25, "-0.25", -0.25},
      {1234.5678901, "1234.56789", 1234.56789},
      {0.1234567, "0.123457", 0.123457},
      {0.0000001, "0.0", 0.0},
      {100000.0, "100000.0", 100000.0},
      {1e-05, "0.00001", 1e-05},
      {1e+06, "1000000.0", 1e+06},
      {-0.0, "-0.0", -0.0},
      {1e22, "1" + std::string(22, '0') + ".0", 1e22},
      {kInf, "+Inf", std::int64_t{0}},
      {-kInf, "-Inf", std::int64_t{0}},
      {kNaN, "NaN", std::int64_t{0}},
      {C(1.5, 2), "1.5+2i", C(1.5, 2)},
      {C(-3, -0.25), "-3-0.25i", C(-3, -0.25)},
      {C(0, 1e-05), "0+1e-05i", C(0, 1e-05)},
      {C(1e+06, 1e-05), "1e+06+1e-05i", C(1e+06, 1e-05)},
      {C(0.0001, 100000), "0.0001+100000i", C(0.0001, 100000)},
      {C(123456.7, 1234567), "123456.7+1.234567e+06i", C(123456.7, 1234567)},
      {C(0.1, -1e100), "0.1-1e+100i", C(0.1, -1e100)},
      {C(5e-324, 1.7976931348623157e308), "5e-324+1.7976931348623157e+308i", C(5e-324, 1.7976931348623157e308)},
      {C(-0.0, -0.0), "-0-0i", C(-0.0, -0.0)},
      {C(kInf, -kInf), "+Inf-Infi", C(kInf, -kInf)},
      {C(-kInf, kInf), "-Inf+Infi", C(-kInf, kInf)},
      {C(kNaN, kNaN), "NaN+NaNi", C(kNaN, kNaN)},
  };
  // Same kind and value; NaN equals NaN and the sign of zero counts.
  auto same = [](const kdb::Data& a, const kdb::Data& b) {
    auto eq = [](double x, double y) {
      return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    };
    return a.Kind == b.Kind && a.Bool == b.Bool && a.Int == b.Int && eq(a.Float, b.Float) &&
           eq(a.Complex.real(), b.Complex.real()) && eq(a.Complex.imag(), b.Complex.imag()) &&
           a.Bytes == b.Bytes && a.Str == b.Str;
  };
  for (const auto& c : cases) {
    auto [text, err] = kdb::conv(c.value);
    EXPECT_FALSE(err);
    EXPECT_EQ(text, c.text);
    // Through a document: Fix, Write, Read.
    auto db = kdb::Initkdb();
    ASSERT_FALSE(db.Read("k = 0;"));
    ASSERT_FALSE(db.Fix("k", c.value));
    auto [doc, werr] = db.Write();
    EXPECT_EQ(doc, "k = " + c.text + "; ");
    auto back = kdb::Initkdb();
    ASSERT_FALSE(back.Read(doc));
    EXPECT_TRUE(same(back.Get("k").first, kdb::Set(c.back))) << c.text;
  }
}

// "%f" is made without a locale; it must match printf's own.
TEST(KdbText, FloatFormIsPrintfs) {
  for (double v : {0.0, 0.5, -0.25, 1.0 / 3, 2.5e-7, 5e-7, 1.5e-6, 123456789.123456789, 1e22, 1.7976931348623157e308,
                   -4.9e-324, 0.0000005, 0.0000015, 2.0000005}) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%f", v);
    std::string want = buf;
    while (want.back() == '0') want.pop_back();
    if (want.back() == '.') want += '0';
    std::string got;
    kdb::append_float(got, v);
    EXPECT_EQ(got, want) << v;
  }
}

TEST(KdbText, NumberParsers) {
  struct FloatCase {
    std::string text;
    double want;
  };
  const std::vector<FloatCase> floats = {
      {"1.5", 1.5}, {"+1.5", 1.5}, {"-1.5", -1.5}, {"1.", 1}, {".5", 0.5}, {"1e5", 1e5}, {"1E+05", 1e5},
      {"2.5e-3", 2.5e-3}, {"+Inf", kInf}, {"-Inf", -kInf}, {"inf", kInf}, {"Infinity", kInf},
      {"1e400", kInf}, {"-123.4e307", -kInf}, {"0.001e309", 1e306}, {"1e-400", 0}, {"-0.00001e-320", -0.0},
      {"", 0}, {"+", 0}, {"+-1", 0}, {"-+1", 0}, {"1.5x", 0}, {" 1.5", 0}, {"0x1p3", 0}, {"1,5", 0},
      {"1.5e", 0}, {".", 0}, {"1.5i", 0},
  };
  for (const auto& c : floats) {
    double got = kdb::parse_float(c.text);
    EXPECT_TRUE(got == c.want && std::signbit(got) == std::signbit(c.want)) << c.text << " gave " << got;
  }
  EXPECT_TRUE(std::isnan(kdb::parse_float("NaN")));
  EXPECT_TRUE(std::isnan(kdb::parse_float("+NaN")));

  struct ComplexCase {
    std::string text;
    C want;
  };
  const std::vector<ComplexCase> complexes = {
      {"1.5+2i", C(1.5, 2)}, {"3i", C(0, 3)}, {"-1e-05-2i", C(-1e-05, -2)}, {"1.5", C(1.5, 0)},
      {"1e+06+1e-05i", C(1e6, 1e-5)}, {"1E-5+1E+5i", C(1e-5, 1e5)}, {"+Inf-Infi", C(kInf, -kInf)},
      {"-Inf+2i", C(-kInf, 2)}, {"i", C()}, {"+i", C()}, {"1+i", C()}, {"1.5+2", C()}, {"1+2ii", C()},
      {"1+-2i", C()}, {"x+2i", C()}, {"", C()},
  };
  for (const auto& c : complexes) EXPECT_EQ(kdb::parse_complex(c.text), c.want) << c.text;
  C nan = kdb::parse_complex("NaN+NaNi");
  EXPECT_TRUE(std::isnan(nan.real()) && std::isnan(nan.imag()));
  EXPECT_EQ(kdb::parse_int("-00012"), -12);
}

TEST(KdbText, ConvRefusesOtherTypes) {
  auto [text, err] = kdb::conv(5);
  EXPECT_EQ(err.message(), "invalid type : 5");
  EXPECT_EQ(text, "");
  EXPECT_EQ(kdb::conv(1.5f).second.message(), "invalid type : 1.5");
}

TEST(KdbText, WriteRefusesBadKindCode) {
  auto db = kdb::Initkdb();
  ASSERT_FALSE(db.Read("a = 1\nb = 2;"));
  db.Kinds[1] = 16 + 9;
  auto [text, err] = db.Write();
  EXPECT_EQ(err.message(), "invalid type : 9");
  EXPECT_EQ(text, "");
}

}  // namespace
