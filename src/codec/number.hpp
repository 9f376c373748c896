#pragma once
// Number forms of the two text formats, and parsing that rounds once from the decimal text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::codec::detail {

// An ASCII digit, whatever the character type the caller walks.
constexpr bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Shortest text that reads back to the same value; exponent form only below 1e-6 or from 1e21
// on (1e-7, 1e+21); no decimal point for integral values. Not-finite values give "null".
std::string jsonNumber(double x);
std::string jsonNumber(float x);

// Shortest text that reads back to the same value; exponent form when the decimal exponent is
// below -4 or at least 6, with a dot in the mantissa and two exponent digits at least (1.0e+06),
// so that YAML 1.1 readers take it for a number; .inf, -.inf and .nan for the special values.
std::string yamlNumber(double x);
std::string yamlNumber(float x);

// The same, held without allocating.
struct NumberText {
  char bytes[48];
  uint8_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};
NumberText yamlNumberText(double x);
NumberText yamlNumberText(float x);

enum class Parsed { Ok, Invalid, OutOfRange };

// A JSON number: optional minus, digits without leading zeros, optional fraction and exponent.
bool isJsonNumber(std::string_view text);

// Rounds the decimal text once to the target precision. Overflow fails; underflow gives zero or a
// subnormal value. The text must already be a well-formed decimal number without a leading "+".
Parsed parseDecimal(std::string_view text, float& out);
Parsed parseDecimal(std::string_view text, double& out);

// A whole number as YAML writes it: optional sign, decimal, 0x, 0o, 0b or a leading-zero octal,
// with "_" separators after the leading digit or the base prefix (not before them, not inside the
// prefix). Empty when the text is not such a number or does not fit 64 bits.
std::optional<int64_t> parseYamlInteger(std::string_view text);

// A YAML floating-point scalar: optional sign, digits with optional fraction and exponent, .inf
// and .nan forms, "_" separators in the mantissa after its first digit, or any whole-number form
// of parseYamlInteger.
Parsed parseYamlFloat(std::string_view text, float& out);
Parsed parseYamlFloat(std::string_view text, double& out);

}  // namespace orvel::codec::detail
