#include "engine/selection/wildcard.h"

#include "gtest/gtest.h"

namespace nimbal {
namespace {

struct WildcardCase {
  const char* name;
  const char* pattern;
  bool matches;
};

TEST(MatchWildcard, FollowsTheStarWithoutBacktracking) {
  const WildcardCase cases[] = {
      {"FILE.TMP", "*.TMP", true},
      {"file.tmp", "*.TMP", true},  // case does not matter
      {".TMP", "*.TMP", false},     // the star takes the dot
      {"README", "*.*", false},
      {"A.TMPX", "*.TMP", true},  // the pattern ran out first
      {"AB", "ABC", true},        // the name ran out first
      {"A", "A*", true},
      {"ABC", "A*?", true},
      {"", "*", false},  // an empty name matches nothing
      {"", "A", false},
      {"ABC", "", false},  // an empty pattern matches nothing
      {"ABC", "ABD", false},
      {"XBC", "A*", false},
      {"A.B.TMP", "*.TMP", false},  // skips to the first ".", then "B" is no "T"
      {"NOTES.DOC", "?OTES.*", true},
      {"AXXB", "A*B", true},
      {"AXX", "A*B", false},  // the sought "B" never comes
      {"AB", "A*B", false},   // the star takes the "B" itself
  };
  for (const WildcardCase& c : cases) {
    EXPECT_EQ(MatchWildcard(c.name, c.pattern), c.matches)
        << "name \"" << c.name << "\" pattern \"" << c.pattern << "\"";
  }
}

}  // namespace
}  // namespace nimbal
