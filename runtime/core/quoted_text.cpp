// The quoting of stored texts for YAML and JSON output. It decodes UTF-8 itself, strictly
// (no overlong forms, surrogates or values above U+10FFFF), because the bytes it is given
// are whatever a storage holds: a byte that does not begin a well-formed sequence is
// escaped on its own, so the output is always valid text that reads back to the same bytes.
#include "quoted_text.h"

#include <algorithm>
#include <cstdint>

namespace {

void append_hex(std::string &out, const char *prefix, uint32_t value, int digits) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

// A character given by number: "\xNN" / "\uNNNN" in YAML, always "\uNNNN" in JSON.
void append_escape(std::string &out, uint32_t cp, QuotedStyle style) {
  if (style == QuotedStyle::yaml && cp <= 0xFF)
    append_hex(out, "\\x", cp, 2);
  else
    append_hex(out, "\\u", cp, 4);
}

// Length of the well-formed UTF-8 sequence at s (0 when the bytes there are not one) and its
// code point. Overlong forms, surrogates and values above U+10FFFF are not well-formed.
std::size_t decode_utf8(std::string_view s, uint32_t *cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    *cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    *cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    *cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace

std::string vesk_quoted_text(std::string_view text, QuotedStyle style) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (b < 0x20 || b == 0x7F)
            append_escape(out, b, style);
          else
            out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const std::size_t len = decode_utf8(text.substr(i), &cp);
    if (len == 0) {
      append_escape(out, b, style);
      ++i;
    } else if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFFFE || cp == 0xFFFF) {
      append_escape(out, cp, style);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

std::size_t vesk_utf8_chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
