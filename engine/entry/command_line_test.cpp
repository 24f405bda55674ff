/*
 * Checks joining, splitting and number conversion on literal texts. The split table runs the
 * splitter and then the converter on its number text, so each row covers both steps together.
 */
#include "engine/entry/command_line.h"

#include <climits>
#include <vector>

#include "gtest/gtest.h"

namespace nimbal {
namespace {

// Taken by value, so the program name goes into a local copy; JoinCommandText starts at index 1
// and never shows it.
std::string Join(std::vector<const char*> args) {
  args.insert(args.begin(), "NimbalEClient");
  return JoinCommandText(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, ArgumentsAreJoinedWithOneBlank) {
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"1<C:\\Work\\Exchange>"}), "1<C:\\Work\\Exchange>");
  // "1<C:\My  Folder\X>" typed unquoted arrives as two arguments.
  EXPECT_EQ(Join({"1<C:\\My", "Folder\\X>"}), "1<C:\\My Folder\\X>");
  // An empty first argument still gets the blank after it; the " 7<X>" row below shows that the
  // conversion skips that blank.
  EXPECT_EQ(Join({"", "7<X>"}), " 7<X>");
}

TEST(CommandLine, SplitsAtTheFirstLessThanAndDropsTheLastCharacter) {
  struct Case {
    const char* text;
    int number;
    const char* parameter;
  } cases[] = {
      {"1<C:\\Work\\Exchange>", 1, "C:\\Work\\Exchange"},
      {"1<C:\\My Folder\\X>", 1, "C:\\My Folder\\X"},
      {"12<", 12, ""},
      {"12<a", 12, ""},
      {"12<ab", 12, "a"},
      {"3<C:\\a<b>", 3, "C:\\a<b"},
      {"10", 10, "10"},
      {"", 0, ""},
      {"0", 0, "0"},
      {"14", 14, "14"},
      {"-1", -1, "-1"},
      {"abc", 0, "abc"},
      {" 7<X>", 7, "X"},
      {"7x<X>", 7, "X"},
      {"<X>", 0, "X"},
  };
  // The text is added to the failure message because both checks go on to the next row.
  for (const Case& c : cases) {
    CommandText split = SplitCommandText(c.text);
    EXPECT_EQ(ParseCommandNumber(split.number_text), c.number) << c.text;
    EXPECT_EQ(split.parameter, c.parameter) << c.text;
  }
}

TEST(CommandLine, NumberConversionSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(ParseCommandNumber("99999999999999999999"), INT_MAX);
  EXPECT_EQ(ParseCommandNumber("-99999999999999999999"), INT_MIN);
  EXPECT_EQ(ParseCommandNumber("\t\n +13"), 13);
  // The sign is consumed, then the blank stops the digit loop at once, so the result is 0.
  EXPECT_EQ(ParseCommandNumber("- 5"), 0);
}

}  // namespace
}  // namespace nimbal
