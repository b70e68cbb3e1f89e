// ASCII-only case mapping for protocol tokens (header names, media types, flags), where Unicode
// rules must not apply.
#pragma once

#include <string_view>

namespace velmoran {

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Drops spaces, tabs and line ends at both ends: HTTP's optional whitespace around a value, and
// the CR LF that ends a header line.
constexpr std::string_view trim_ascii(std::string_view s) noexcept {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace velmoran
