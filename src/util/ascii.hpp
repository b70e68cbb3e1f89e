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

// An ASCII control character other than tab (C0 and DEL).
constexpr bool is_control_byte(unsigned char c) noexcept {
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

// Bytes a header field value may hold (RFC 9110 5.5): tab, space, visible ASCII and obs-text. Any
// other control, CR and LF above all, could end the header early and smuggle in another one.
constexpr bool is_field_value(std::string_view s) noexcept {
  for (const char c : s) {
    if (is_control_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace velmoran
