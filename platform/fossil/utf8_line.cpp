// The `utf8` word of a port: code page 437 from the door becomes UTF-8 on the line, and the
// caller's UTF-8 becomes code page 437 before the door sees it.
//
// Only characters change. The control codes a terminal acts on (NUL, BEL, BS, TAB, LF, FF, CR)
// and escape sequences (ESC with the byte after it; ESC "[" up to its final byte) go out as
// they are; the other codes below 32 and 127 are glyphs in the code page and go out as those.
// Coming in, a character the code page lacks becomes nothing, and so does one whose place is
// among the control codes (the arrow ↑ sits at 18h, Ctrl-X): a typed glyph never acts as a
// control key. Bytes that are not UTF-8 are dropped; a character cut between two reads of the
// line is put together from its parts.
#include <cstdint>

#include "formats/cp437.hpp"
#include "platform/fossil/port.hpp"

namespace fossil_driver::detail {

namespace {

constexpr std::uint8_t esc = 27;
enum : std::uint8_t { text = 0, after_esc = 1, in_csi = 2 };

bool acted_on(std::uint8_t c) { return c == 0 || c == 7 || c == 8 || c == 9 || c == 10 || c == 12 || c == 13; }

void as_glyph(std::uint8_t c, std::string& out) {
    if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    else out += cp437::glyph_utf8(c);
}

std::size_t length_of(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// A complete sequence to its code point; nothing for an overlong form, a surrogate or a value
// past the last code point.
char32_t decode(const std::string& s) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    char32_t cp = 0;
    std::size_t n = s.size();
    cp = n == 2 ? (b(0) & 0x1F) : n == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (b(i) & 0x3F);
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return cp;
}

// The upper half of the code page is looked up in its own table, by hand: the end of the
// program may still read the line (its exit procedures purge it), when lookup tables built on
// first use may be gone already.
void take(port_state& p, char32_t cp) {
    if (cp == 0x03B2) cp = 0x00DF;  // Greek beta, often typed for the sharp s it looks like here
    for (int c = 0x80; c <= 0xFF; ++c) {
        if (cp437::to_unicode(static_cast<std::uint8_t>(c)) == cp) {
            p.input.push_back(static_cast<std::uint8_t>(c));
            return;
        }
    }
}

}  // namespace

void utf8_to_line(port_state& p, std::uint8_t c, std::string& out) {
    switch (p.esc_state) {
    case after_esc:
        if (c < 0x80) {
            out += static_cast<char>(c);
            p.esc_state = c == '[' ? in_csi : c == esc ? after_esc : text;
            return;
        }
        p.esc_state = text;
        break;
    case in_csi:
        if (c < 0x80) {
            out += static_cast<char>(c);
            if (c == esc) p.esc_state = after_esc;
            else if (c >= 0x40 && c <= 0x7E) p.esc_state = text;
            return;
        }
        // No sequence holds such a byte: it is text after all.
        p.esc_state = text;
        break;
    default: break;
    }
    if (c == esc) {
        p.esc_state = after_esc;
        out += static_cast<char>(c);
    } else if (acted_on(c)) {
        out += static_cast<char>(c);
    } else {
        as_glyph(c, out);
    }
}

void utf8_from_line(port_state& p, std::uint8_t c) {
    std::string& part = p.utf8_pending;
    if (!part.empty()) {
        if ((c & 0xC0) == 0x80) {
            part += static_cast<char>(c);
            if (part.size() == length_of(static_cast<std::uint8_t>(part[0]))) {
                if (char32_t cp = decode(part)) take(p, cp);
                part.clear();
            }
            return;
        }
        part.clear();  // a character broken off: nothing of it reaches the door
    }
    if (c < 0x80) p.input.push_back(c);
    else if (length_of(c)) part += static_cast<char>(c);
}

}  // namespace fossil_driver::detail
