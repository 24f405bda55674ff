// The wildcard test of the exclusion patterns.
//
// Unlike a shell glob it never backtracks: "*" takes at least the character
// it meets and then skips to the first occurrence of the next literal
// character, and the comparison stops as soon as either text runs out. So
// "A.TMPX" matches "*.TMP", ".TMP" does not, and "AB" matches "ABC". Users'
// exclusion lists were written against this behaviour, so it is kept.
#pragma once

#include <string_view>

namespace nimbal {

// Case-insensitive (ASCII) match of a name against a pattern of literal
// characters, "?" (one character) and "*" (one or more characters). An empty
// pattern or an empty name matches nothing.
[[nodiscard]] bool MatchWildcard(std::string_view name, std::string_view pattern);

}  // namespace nimbal
