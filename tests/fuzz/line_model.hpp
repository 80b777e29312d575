// What a stream from the line means, written from the protocols (telnet, UTF-8), not from the
// driver: the fast line targets compare the driver's line discipline with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/cp437.hpp"

namespace line_model {

constexpr std::uint8_t iac = 255, dont = 254, do_ = 253, wont = 252, will = 251, sb = 250, se = 240;

// The data bytes of a telnet stream (IAC IAC one FFh, negotiations and subnegotiations nothing,
// CR NUL a CR) and the refusals the driver owes (it offered ECHO and SGA; everything else asked
// for is declined, a refusal never answered).
inline void telnet(const std::uint8_t* d, std::size_t n, std::vector<std::uint8_t>& keys, std::string& replies) {
    enum { text, cmd, option, sub, sub_iac } st = text;
    std::uint8_t verb = 0;
    bool after_cr = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = d[i];
        switch (st) {
        case text:
            if (c == iac) {
                st = cmd;
            } else if (after_cr && c == 0) {
                after_cr = false;
            } else {
                after_cr = c == 13;
                keys.push_back(c);
            }
            break;
        case cmd:
            st = text;
            if (c == iac) {
                after_cr = false;
                keys.push_back(iac);
            } else if (c >= will && c <= dont) {
                verb = c;
                st = option;
            } else if (c == sb) {
                st = sub;
            }
            break;
        case option:
            st = text;
            if (verb == do_ && c != 1 && c != 3) replies += std::string{char(iac), char(wont), char(c)};
            if (verb == will && c != 3) replies += std::string{char(iac), char(dont), char(c)};
            break;
        case sub:
            if (c == iac) st = sub_iac;
            break;
        case sub_iac: st = c == se ? text : sub; break;
        }
    }
}

// The code page 437 byte of a code point of its upper half, or 0 when it has none. The table is
// made once from the code page's own: looking each character up afresh was most of a run.
inline std::uint8_t upper_half_byte(char32_t cp) {
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(0x10000, 0);
        for (int c = 0xFF; c >= 0x80; --c) {  // downwards, so the first of two equal glyphs wins
            const char32_t u = cp437::to_unicode(static_cast<std::uint8_t>(c));
            if (u < t.size()) t[u] = static_cast<std::uint8_t>(c);
        }
        return t;
    }();
    if (cp == 0x03B2) cp = 0x00DF;  // a typed beta stands for the sharp s
    return cp < table.size() ? table[cp] : 0;
}

// What the door is to see of a caller's UTF-8: ASCII as it is; each well-formed character of the
// code page's upper half as its byte; anything else (characters the upper half lacks, broken,
// overlong or surrogate sequences, stray bytes) nothing. A sequence broken off by a byte that
// does not continue it leaves that byte to be read afresh.
inline std::vector<std::uint8_t> utf8(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < in.size()) {
        const std::uint8_t c = in[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        const std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0) {
            ++i;
            continue;
        }
        std::size_t k = 1;
        while (k < n && i + k < in.size() && (in[i + k] & 0xC0) == 0x80) ++k;
        if (k < n) {
            i += k;  // broken off (or cut at the end): the byte that broke it is read afresh
            continue;
        }
        char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t j = 1; j < n; ++j) cp = (cp << 6) | (in[i + j] & 0x3F);
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        const bool valid = cp >= least[n] && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
        if (valid)
            if (std::uint8_t b = upper_half_byte(cp)) out.push_back(b);
        i += n;
    }
    return out;
}

// Takes everything the door's input queue holds, in order, as the door would read it.
template <typename Queue>
void take_all(Queue& q, std::vector<std::uint8_t>& out) {
    while (!q.empty()) {
        out.push_back(q.front());
        q.pop_front();
    }
}

// Whether s is well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF).
inline bool well_formed(const std::string& s) {
    std::vector<std::uint8_t> b(s.begin(), s.end());
    for (std::size_t i = 0; i < b.size();) {
        const std::uint8_t c = b[i];
        const std::size_t n = c < 0x80               ? 1
                            : c >= 0xC2 && c <= 0xDF ? 2
                            : c >= 0xE0 && c <= 0xEF ? 3
                            : c >= 0xF0 && c <= 0xF4 ? 4
                                                     : 0;
        if (n == 0 || i + n > b.size()) return false;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t j = 1; j < n; ++j) {
            if ((b[i + j] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + j] & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += n;
    }
    return true;
}

}  // namespace line_model
