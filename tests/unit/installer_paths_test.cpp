/*
 * Table tests for the helpers the installer builds on: joining and normalising paths for a chosen
 * separator, quoting arguments for a Windows command line, replacing invalid UTF-8 and converting
 * to and from UTF-16. Each quoting row is checked twice, once against the exact text and once by
 * splitting it again with a local copy of the C runtime's rules, so every quoted argument must
 * round-trip.
 */
#include "command_line.h"
#include "paths.h"
#include "text.h"

#include <gtest/gtest.h>

namespace vorlaine::installer {
namespace {

// One to four pieces handed to join_path in order, joined with sep.
struct JoinCase {
  std::vector<std::string> parts;
  char sep;
  std::string expected;
};

class InstallerJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(InstallerJoin, JoinsAndNormalises) {
  const auto& c = GetParam();
  std::string got;
  // join_path is called with a braced list, so each row length needs its own call.
  switch (c.parts.size()) {
    case 1: got = join_path({c.parts[0]}, c.sep); break;
    case 2: got = join_path({c.parts[0], c.parts[1]}, c.sep); break;
    case 3: got = join_path({c.parts[0], c.parts[1], c.parts[2]}, c.sep); break;
    case 4: got = join_path({c.parts[0], c.parts[1], c.parts[2], c.parts[3]}, c.sep); break;
    default: FAIL() << "table rows have 1 to 4 parts";
  }
  EXPECT_EQ(got, c.expected);
}

// '..' removes the part before it, so a and .. give '.', but a leading one is kept when nothing is
// left to remove (a, .., .., b gives ..\b), and it cannot climb above a root (C:\, .., x gives
// C:\x). A later part starting with a separator or a drive is appended, not taken as a new root.
// With '\' forward slashes become separators; with '/' a backslash is an ordinary character.
INSTANTIATE_TEST_SUITE_P(
    Windows, InstallerJoin,
    ::testing::Values(
        JoinCase{{"C:\\Users\\me\\AppData\\Local", "Vorlaine"}, '\\', "C:\\Users\\me\\AppData\\Local\\Vorlaine"},
        JoinCase{{"C:\\Users\\me\\", "Desktop"}, '\\', "C:\\Users\\me\\Desktop"},
        JoinCase{{"C:\\Users\\\\me\\.\\AppData", "Local\\", "Vorlaine"}, '\\', "C:\\Users\\me\\AppData\\Local\\Vorlaine"},
        JoinCase{{"C:/Users/me", "Desktop"}, '\\', "C:\\Users\\me\\Desktop"},
        JoinCase{{"C:\\Users\\me\\x", "..", "Desktop"}, '\\', "C:\\Users\\me\\Desktop"},
        JoinCase{{"C:\\", "..", "x"}, '\\', "C:\\x"},
        JoinCase{{"", "AppData", "Local", "Vorlaine"}, '\\', "AppData\\Local\\Vorlaine"},
        JoinCase{{"..\\a", "b"}, '\\', "..\\a\\b"},
        JoinCase{{"a", "..", "..", "b"}, '\\', "..\\b"},
        JoinCase{{"a", ".."}, '\\', "."},
        JoinCase{{"", ""}, '\\', ""},
        JoinCase{{"\\\\server\\share\\", "x"}, '\\', "\\\\server\\share\\x"},
        JoinCase{{"D:\\dest", "\\abs\\x.txt"}, '\\', "D:\\dest\\abs\\x.txt"},
        JoinCase{{"D:\\dest", "C:\\x.txt"}, '\\', "D:\\dest\\C:\\x.txt"},
        JoinCase{{"D:\\dest", "dir\\"}, '\\', "D:\\dest\\dir"},
        JoinCase{{" C:\\x ", "Vorlaine"}, '\\', " C:\\x \\Vorlaine"},
        JoinCase{{"C:\\O'Brien", "启动Vorlaine.bat"}, '\\', "C:\\O'Brien\\启动Vorlaine.bat"},
        JoinCase{{"/tmp//x/", "./y"}, '/', "/tmp/x/y"},
        JoinCase{{"/", "..", "y"}, '/', "/y"},
        JoinCase{{"/tmp/a\\b", "c"}, '/', "/tmp/a\\b/c"}));

// arg is the raw argument; expected is exactly what quote_argument must return.
struct QuoteCase {
  std::string arg;
  std::string expected;
};

// The Microsoft C runtime's parser of one command line, to check that each
// quoted argument comes back unchanged.
std::vector<std::string> parse_like_the_c_runtime(const std::string& line) {
  // Splits at spaces and tabs outside quotes; inside an argument, each run of backslashes is
  // counted before the next character is looked at.
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // Inside quotes a doubled quote yields one literal quote and the argument stays quoted.
          arg.push_back('"');
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        // A space or tab outside quotes is left for the outer loop, which ends the argument there.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    args.push_back(arg);
  }
  return args;
}

class InstallerQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(InstallerQuote, QuotesAndRoundTrips) {
  const auto& c = GetParam();
  EXPECT_EQ(quote_argument(c.arg), c.expected);
  // The prog prefix takes the program name's place, so the quoted argument is parsed second and
  // must come back alone and unchanged.
  EXPECT_EQ(parse_like_the_c_runtime("prog " + quote_argument(c.arg)), (std::vector<std::string>{"prog", c.arg}));
}

// An empty argument becomes a pair of quotes so it is not lost; arguments without spaces, tabs or
// quotes stay as they are, backslashes included; quotes get a backslash and backslashes right
// before a quote are doubled; once quoting is needed, trailing backslashes are doubled so the
// closing quote is not escaped. Doubled single quotes for PowerShell pass through untouched.
INSTANTIATE_TEST_SUITE_P(
    CRuntime, InstallerQuote,
    ::testing::Values(QuoteCase{"", "\"\""}, QuoteCase{"/C", "/C"}, QuoteCase{"a b", "\"a b\""},
                      QuoteCase{"a\tb", "\"a\tb\""}, QuoteCase{"a\"b", "a\\\"b"}, QuoteCase{"a\\\"b", "a\\\\\\\"b"},
                      QuoteCase{"a\\b", "a\\b"}, QuoteCase{"a\\\\b", "a\\\\b"}, QuoteCase{"a\\", "a\\"},
                      QuoteCase{"\"", "\\\""}, QuoteCase{"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
                      QuoteCase{"a b\\\\", "\"a b\\\\\\\\\""}, QuoteCase{"say \"hi\"", "\"say \\\"hi\\\"\""},
                      QuoteCase{"C:\\Users\\A B\\启动Vorlaine.bat", "\"C:\\Users\\A B\\启动Vorlaine.bat\""},
                      QuoteCase{"C:\\Users\\me\\启动Vorlaine.bat", "C:\\Users\\me\\启动Vorlaine.bat"},
                      QuoteCase{"$s.Save('it''s')", "$s.Save('it''s')"}));

// The empty window title shows up as a pair of quotes and the path with a space is quoted, while
// the setup path without spaces stays bare.
TEST(InstallerCommandLine, StartsTheLauncherThroughStartWithAnEmptyTitle) {
  EXPECT_EQ(command_line("C:\\Windows\\system32\\cmd.exe",
                         {"/C", "start", "", "C:\\Users\\A B\\AppData\\Local\\Vorlaine\\启动Vorlaine.bat"}),
            "C:\\Windows\\system32\\cmd.exe /C start \"\" \"C:\\Users\\A B\\AppData\\Local\\Vorlaine\\启动Vorlaine.bat\"");
  EXPECT_EQ(command_line("C:\\Windows\\system32\\cmd.exe", {"/C", "C:\\Users\\me\\AppData\\Local\\Vorlaine\\setup.bat"}),
            "C:\\Windows\\system32\\cmd.exe /C C:\\Users\\me\\AppData\\Local\\Vorlaine\\setup.bat");
}

struct Utf8Case {
  std::string bytes;
  std::string expected;
};

class InstallerUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(InstallerUtf8, ReplacesEachStrayByte) { EXPECT_EQ(valid_utf8(GetParam().bytes), GetParam().expected); }

// Each stray byte becomes one three-byte replacement, even inside a broken multi-byte sequence:
// the cut-off two-byte row and the two forbidden sequences give two, three and two replacements.
// Valid text, a four-byte character and empty input pass unchanged.
INSTANTIATE_TEST_SUITE_P(Output, InstallerUtf8,
                         ::testing::Values(Utf8Case{"正在离线安装依赖…\r\n", "正在离线安装依赖…\r\n"},
                                           Utf8Case{"a\xff" "b", "a\xEF\xBF\xBD" "b"},
                                           Utf8Case{"\xC4\xE3\xBA\xC3", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           Utf8Case{"\xE6\xAD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           Utf8Case{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           Utf8Case{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           Utf8Case{"😀", "😀"}, Utf8Case{"", ""}));

// utf16_for_call gives an empty but present result for empty input, and no result at all for input
// with a zero byte; invalid bytes become U+FFFD. utf16_to_utf8 turns a lone surrogate into the
// replacement sequence.
TEST(InstallerUtf16, ConvertsAndRefusesZeroCharacters) {
  EXPECT_EQ(utf16_for_call("安装完成"), std::u16string(u"安装完成"));
  EXPECT_EQ(utf16_for_call("Vorlaine · 一键安装"), std::u16string(u"Vorlaine · 一键安装"));
  EXPECT_EQ(utf16_for_call("😀"), std::u16string(u"😀"));
  EXPECT_EQ(utf16_for_call("a\xff"), std::u16string(u"a\uFFFD"));
  EXPECT_EQ(utf16_for_call(""), std::u16string());
  EXPECT_FALSE(utf16_for_call(std::string("a\0b", 3)));
  EXPECT_EQ(utf16_to_utf8(u"启动Vorlaine.bat😀"), "启动Vorlaine.bat😀");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, static_cast<char16_t>(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vorlaine::installer
