/*
 * Joins the process arguments into one text, cuts that text at the first "<" and converts digits
 * to an int that stays in range. The functions share no state, so the text passes from one to the
 * next by value.
 */
#include "engine/entry/command_line.h"

#include <cctype>
#include <climits>

namespace nimbal {

std::string JoinCommandText(int argc, const char* const* argv) {
  std::string text = argc > 1 && argv[1] != nullptr ? argv[1] : "";
  for (int i = 2; i < argc; ++i) {
    text.push_back(' ');
    text.append(argv[i] != nullptr ? argv[i] : "");
  }
  return text;
}

CommandText SplitCommandText(const std::string& text) {
  size_t p = text.find('<');
  if (p == std::string::npos) return {text, text};
  CommandText out;
  out.number_text = text.substr(0, p);
  // Length L - p - 2: everything after "<" except the last character.
  long long length = static_cast<long long>(text.size()) - static_cast<long long>(p) - 2;
  // "12<a" gives 4 - 2 - 2 = 0 and "12<" gives -1, so both leave the parameter empty; an unsigned
  // length would wrap at -1.
  if (length > 0) out.parameter = text.substr(p + 1, static_cast<size_t>(length));
  return out;
}

int ParseCommandNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long long value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = value * 10 + (text[i] - '0');
    // Holding the value at 2^31 keeps the next multiplication in range for any number of digits,
    // and still lets a minus sign reach INT_MIN.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    ++i;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace nimbal
