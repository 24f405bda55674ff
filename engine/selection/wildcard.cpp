#include "engine/selection/wildcard.h"

#include <string>

#include "engine/selection/path_set.h"

namespace nimbal {

bool MatchWildcard(std::string_view name_text, std::string_view pattern_text) {
  const std::string name = ToUpperAscii(name_text);
  const std::string pattern = ToUpperAscii(pattern_text);
  if (pattern.empty()) return false;

  size_t i = 0;  // position in the pattern
  size_t j = 0;  // position in the name
  bool matched = false;
  bool seeking = false;  // a star is looking for `target` in the name
  char target = 0;

  while (i < pattern.size()) {
    const char c = pattern[i];
    bool stepped = false;  // the inner steps consumed a name character
    while (j < name.size()) {
      if (seeking) {
        if (name[j] == target) {
          matched = true;
          seeking = false;
          ++j;
          stepped = true;
          break;
        }
        ++j;
        continue;
      }
      if (c == '*') {
        ++i;
        seeking = true;
        if (i >= pattern.size()) {
          // A trailing star accepts the rest of the name.
          matched = true;
          ++j;
          stepped = true;
          break;
        }
        target = pattern[i];
        while (target == '?' || target == '*') {
          ++i;
          if (i >= pattern.size()) return true;
          target = pattern[i];
        }
        ++j;  // the star takes the current character in any case
        continue;
      }
      if (c == '?' || c == name[j]) {
        matched = true;
        ++j;
        stepped = true;
        break;
      }
      return false;
    }
    if (!stepped) {
      // The name ran out: what is left of the pattern is not compared.
      if (!matched && j > 0) return false;
      if (seeking) return false;
    }
    ++i;
  }
  return matched;
}

}  // namespace nimbal
