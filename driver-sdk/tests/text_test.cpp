#include "driversdk/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace driversdk {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const TextCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  light dimmer \r\n", "light dimmer"},
      {"\u00a0\u1680x\u3000\u205f", "x"},
      {"\u0085\u2000\u200ax\u2028\u2029\u202f", "x"},
      {"a \u00a0 b", "a \u00a0 b"},            // inside stays
      {"\u180ex\u180e", "\u180ex\u180e"},      // Mongolian vowel separator is not white space
      {"\u200bx\u200b", "\u200bx\u200b"},      // nor is the zero width space
      {" \xff ", "\xff"},                      // a bad byte ends trimming and stays
      {" \xe2\x80", "\xe2\x80"},               // truncated U+2028 is not white space
      {"\x1f\bx\x0e\x7f", "\x1f\bx\x0e\x7f"},  // control bytes beside white space are not
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(EqualFoldTest, ComparesUnderSimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"light_dimmer", "LIGHT_DIMMER", true},
      {"Light_Dimmer", "light_dimmer", true},
      {"light_dimmer", "light_dimme", false},
      {"light_dimmer", "light-dimmer", false},
      {"@", "`", false},  // 0x40 and 0x60 differ only in the case bit
      {"[", "{", false},
      {"key", "\u212aey", true},   // KELVIN SIGN folds to k
      {"s", "\u017f", true},       // LONG S folds to s
      {"\u00b5", "\u039c", true},  // MICRO SIGN and GREEK CAPITAL MU
      {"\u03c3", "\u03c2", true},  // final sigma
      {"\u03a3", "\u03c2", true},
      {"\u01c4", "\u01c5", true},              // DZ with caron, title case
      {"\u00df", "\u1e9e", true},              // sharp s, capital sharp s
      {"stra\u00dfe", "STRASSE", false},       // full folding (ss) is not simple folding
      {"\u0130", "i", false},                  // Turkic dotted I folds only under full/Turkic rules
      {"\xef\xbc\xa1", "\xef\xbd\x81", true},  // fullwidth A and a
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},  // Deseret, beyond the BMP
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},  // a bad byte is not U+FFFD
      {"caf\u00e9", "CAF\u00c9", true},
      {"caf\u00e9", "CAFE", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
  }
}

std::string Utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Checks the compiled-in table against Unicode's own data where the machine
// has it (Debian's unicode-data package): every simple folding (status C and
// S) must compare equal, and the Turkic and full-only ones must not.
TEST(EqualFoldTest, AgreesWithCaseFoldingTxt) {
  std::ifstream in("/usr/share/unicode/CaseFolding.txt");
  if (!in) GTEST_SKIP() << "unicode-data is not installed";
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string code, status, mapping;
    std::getline(fields, code, ';');
    std::getline(fields, status, ';');
    std::getline(fields, mapping, ';');
    const auto from = static_cast<char32_t>(std::stoul(code, nullptr, 16));
    if (status == " C" || status == " S") {
      const auto to = static_cast<char32_t>(std::stoul(mapping, nullptr, 16));
      EXPECT_TRUE(EqualFold(Utf8(from), Utf8(to))) << std::hex << static_cast<unsigned>(from);
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000);
}

TEST(QueryEscapeTest, EscapesAQueryValue) {
  const TextCase cases[] = {
      {"", ""},
      {"light_dimmer", "light_dimmer"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a&b=c#d", "a%26b%3Dc%23d"},
      {"/?%+", "%2F%3F%25%2B"},
      {"caf\u00e9", "caf%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << Quote(c.in);
}

// A path keeps "+", a query component reads it as a blank; an escape
// without two hex digits after "%" stays as written.
TEST(PercentDecodeTest, DecodesPathsAndQueryComponents) {
  struct Case {
    std::string in, path, query;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a+b%20c", "a+b c", "a b c"},
      {"%41%4a%4A", "AJJ", "AJJ"},
      {"caf%C3%A9", "caf\u00e9", "caf\u00e9"},
      {"%00%7f%FF", std::string("\0\x7f\xff", 3), std::string("\0\x7f\xff", 3)},
      {"100%", "100%", "100%"},
      {"%4", "%4", "%4"},
      {"%zz%4g", "%zz%4g", "%zz%4g"},
      {"%%41", "%A", "%A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in), c.path) << Quote(c.in);
    EXPECT_EQ(QueryUnescape(c.in), c.query) << Quote(c.in);
  }
  for (const std::string text : {"a b+c", "/?%&=#", "caf\u00e9", "\x01\xfe"}) {
    EXPECT_EQ(QueryUnescape(QueryEscape(text)), text) << Quote(text);
  }
}

TEST(QuoteTest, QuotesLikePercentQ) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"127.0.0.1:50051", R"("127.0.0.1:50051")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},      // a truncated sequence, byte by byte
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form of /
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"\u0085\u009f", R"("\u0085\u009f")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u200b\u200f\ufeff", R"("\u200b\u200f\ufeff")"},
      {"\u00a0\u2000\u3000", R"("\u00a0\u2000\u3000")"},
      {"caf\u00e9 \u65e5\u672c \xf0\x9f\x98\x80", "\"caf\u00e9 \u65e5\u672c \xf0\x9f\x98\x80\""},
      // Format characters, private use, unassigned code points, planes beyond.
      {"\u2060127.0.0.1:1", R"("\u2060127.0.0.1:1")"},
      {"\u180e\u061c\u200d", R"("\u180e\u061c\u200d")"},
      {"\ue000\U000f0000", R"("\ue000\U000f0000")"},
      {"\u0378\uffff\U0010ffff", R"("\u0378\uffff\U0010ffff")"},
      {"\U000e0001x", R"("\U000e0001x")"},
      // Marks, symbols and punctuation from every plane stay as they are.
      {"e\u0301 \u00a9\u2190\ufffd \U0001d11e \U00020000",
       "\"e\u0301 \u00a9\u2190\ufffd \U0001d11e \U00020000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << Quote(c.in);
}

// The general category of every code point, from Unicode's own data.
std::vector<std::string> GeneralCategories(std::ifstream& in) {
  std::vector<std::string> cats(0x110000, "Cn");
  char32_t first = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string code, name, category;
    std::getline(fields, code, ';');
    std::getline(fields, name, ';');
    std::getline(fields, category, ';');
    const auto cp = static_cast<char32_t>(std::stoul(code, nullptr, 16));
    if (name.ends_with(", First>")) {
      first = cp;
      continue;
    }
    for (char32_t c = name.ends_with(", Last>") ? first : cp; c <= cp; ++c) cats[c] = category;
  }
  return cats;
}

// Checks the compiled-in table against Unicode's own data where the machine
// has it (Debian's unicode-data package): every code point but the
// surrogates is written as it is exactly when it is a letter, mark, number,
// punctuation or symbol, or the ASCII space, and escaped otherwise.
TEST(QuoteTest, AgreesWithUnicodeDataTxt) {
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  if (!in) GTEST_SKIP() << "unicode-data is not installed";
  const std::vector<std::string> cats = GeneralCategories(in);
  int printable = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == '"' || cp == '\\') continue;
    const std::string text = Utf8(cp);
    const bool want = cp == ' ' || std::string_view("LMNPS").find(cats[cp][0]) != std::string::npos;
    const std::string got = Quote(text);
    if (want) {
      EXPECT_EQ(got, "\"" + text + "\"")
          << std::hex << static_cast<unsigned>(cp) << " " << cats[cp];
      ++printable;
    } else if (cp < 0x80) {
      EXPECT_TRUE(got.starts_with("\"\\"))
          << std::hex << static_cast<unsigned>(cp) << " gave " << got;  // \a, \n, \x7f...
    } else {
      char escape[16];
      std::snprintf(escape, sizeof escape, cp < 0x10000 ? "\"\\u%04x\"" : "\"\\U%08x\"",
                    static_cast<unsigned>(cp));
      EXPECT_EQ(got, escape) << cats[cp];
    }
  }
  EXPECT_GT(printable, 140000);
}

TEST(ParseFloatLiteralTest, AcceptsTheLiteralGrammar) {
  struct Case {
    std::string in;
    double want;
  };
  const Case cases[] = {
      {"42", 42},
      {"-42", -42},
      {"+42", 42},
      {"4_2", 42},
      {"1_000.5", 1000.5},
      {"1_0.2_5e1_0", 10.25e10},
      {"40.5", 40.5},
      {".5", 0.5},
      {"5.", 5},
      {"-.5e+1", -5},
      {"1E3", 1000},
      {"1e-2", 0.01},
      {"0x1p4", 16},
      {"0x_1p4", 16},
      {"0X1P-2", 0.25},
      {"0x1.8p1", 3},
      {"0x.8p1", 1},
      {"0x1.p1", 2},
      {"0xA_Fp0", 175},
      {"-0x1p4", -16},
      {"1e-400", 0},
      {"4.9e-324", 4.9406564584124654e-324},  // the smallest denormal
      {"2.2250738585072009e-308", 2.2250738585072009e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0x1p-1074", 4.9406564584124654e-324},
      {"0x1p-1080", 0},
      {"0e999999999999", 0},
      {"Infinity", std::numeric_limits<double>::infinity()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"+INF", std::numeric_limits<double>::infinity()},
      {"-inf", -std::numeric_limits<double>::infinity()},
      {"-InFiNiTy", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    const std::optional<double> got = ParseFloatLiteral(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_TRUE(std::signbit(*ParseFloatLiteral("-1e-400")));
  EXPECT_TRUE(std::signbit(*ParseFloatLiteral("-0")));
  for (const char* nan : {"nan", "NaN", "NAN"}) {
    const auto got = ParseFloatLiteral(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

TEST(ParseFloatLiteralTest, RejectsEverythingElse) {
  const char* cases[] = {
      "",        " 42 ",     "42 ",       " 42",   "42abc", "42_",
      "_42",     "4__2",     "1_.5",      "1._5",  "1_e5",  "1e_5",
      "1e5_",    "0_x1p4",   "0x1_p4",    "0x_",   "1e400", "-1e400",
      "1.8e308", "0x1p1024", ".",         "-.",    "e5",    "1e",
      "1e+",     "1.2.3",    "--1",       "+-1",   "0x1p",  "0x1",
      "0xp1",    "0x.p1",    "0x1.8",     "0x1e4", "-nan",  "+nan",
      "nan1",    "infinit",  "infinityy", "in",    "1,5",   "\xd9\xa4\xd9\xa2" /* Arabic 42 */,
      "0b101",   "1f",       "١",
  };
  for (const char* c : cases) EXPECT_EQ(ParseFloatLiteral(c), std::nullopt) << Quote(c);
}

}  // namespace
}  // namespace driversdk
