#pragma once
// Stored texts written out as double-quoted scalars that a YAML or JSON reader takes back
// exactly: the whitelist dump prints record names this way, and the storage inspector
// every text it finds in a storage. A stored text is any sequence of bytes, so the quoting
// must hold for bytes that are not characters too.
#include <cstddef>
#include <string>
#include <string_view>

enum class QuotedStyle { yaml, json };

// The text between double quotes. Ordinary text comes out exactly as it is; anything a
// reader would reject or read differently inside a one-line double-quoted scalar is written
// as an escape: '"', '\', control characters (C0, DEL, C1), the Unicode line and paragraph
// separators, U+FFFE and U+FFFF, and bytes that are not well-formed UTF-8. Such a byte
// stands for the character of the same number (U+0000 to U+00FF), which is what YAML's
// "\xNN" means; JSON, which has no byte escape, gets "\u00NN" for it and for every other
// character given by number.
std::string vesk_quoted_text(std::string_view text, QuotedStyle style);

// The number of characters of well-formed UTF-8 text (every byte that is not a
// continuation byte starts one), as YAML counts towards its limit of an implicit key.
std::size_t vesk_utf8_chars(std::string_view text);
