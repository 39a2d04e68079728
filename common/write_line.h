#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace common {

// An error value: anything that can give its error text.
template <typename T>
concept ErrorValue = requires(const T& error) {
  { error.text() } -> std::convertible_to<std::string_view>;
};

// An operand of write_line: a string, or an error value shown by its text.
template <typename T>
concept LineOperand = std::convertible_to<const T&, std::string_view> || ErrorValue<T>;

namespace detail {
void write_joined_line(std::string& line);

template <LineOperand T>
void append_operand(std::string& line, bool& first, const T& operand) {
  if (!first) {
    line.push_back(' ');
  }
  first = false;
  if constexpr (std::convertible_to<const T&, std::string_view>) {
    line.append(std::string_view(operand));
  } else {
    line.append(std::string_view(operand.text()));
  }
}
}  // namespace detail

// Writes the operands' texts to standard output, each pair of neighbours separated by exactly one
// blank (also after an operand that already ends in one), then a newline, all in a single write(2)
// with nothing held back. The outcome of the write is not reported; a broken pipe ends the process
// by SIGPIPE (see write_standard_output).
template <LineOperand... Operands>
void write_line(const Operands&... operands) requires(sizeof...(Operands) > 0) {
  std::string line;
  bool first = true;
  (detail::append_operand(line, first, operands), ...);
  detail::write_joined_line(line);
}

}  // namespace common
