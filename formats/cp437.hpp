// Code page 437 inside, UTF-8 at the host's edges: the one table between the two.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cp437 {

// The Unicode code point of a CP437 byte, the glyphs of the control range included (1 is ☺, 0 a blank).
char32_t to_unicode(std::uint8_t c);

// The glyph of one byte as UTF-8.
std::string glyph_utf8(std::uint8_t c);

// CP437 text to UTF-8, every byte as its glyph.
std::string to_utf8(std::string_view cp437_text);

// CP437 text to UTF-8 for a host path or a plain line: bytes below 32 stay control characters.
std::string to_utf8_text(std::string_view cp437_text);

// UTF-8 to CP437. Characters that the code page lacks become '?'; bytes that are not valid
// UTF-8 are taken as CP437 already, so typed CP437 passes through.
std::string from_utf8(std::string_view utf8);

// The CP437 byte of a code point, or -1 when the code page lacks it.
int from_unicode(char32_t cp);

// One code point appended to out as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace cp437
