// Turning the process arguments into a command number and its parameter.
#pragma once

#include <string>
#include <string_view>

namespace nimbal {

// All arguments after the program name, joined with one blank between each
// two; an absent first argument counts as empty text.
[[nodiscard]] std::string JoinCommandText(int argc, const char* const* argv);

struct CommandText {
  std::string number_text;
  std::string parameter;
};

// Splits at the first "<": the number text is what stands before it, the
// parameter what stands after it without the last character of the whole
// text. Without "<" both are the whole text.
[[nodiscard]] CommandText SplitCommandText(const std::string& text);

// Decimal conversion as the C library's atoi does it: leading white space
// skipped, an optional sign, digits up to the first non-digit, 0 without
// digits. Values beyond 32 bits saturate instead of overflowing.
[[nodiscard]] int ParseCommandNumber(std::string_view text);

}  // namespace nimbal
