#pragma once
// Letter case in the C locale's sense, whatever locale the host process set: only the 26
// ASCII letters change, so no verdict and no stored text depends on a locale.

namespace vesk {

constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace vesk
