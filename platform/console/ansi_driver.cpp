// The old console driver's interpreter: the sequences it knew, carried out in the model and
// written anew for the terminal; every other byte a glyph.
#include "platform/console/ansi_driver.hpp"

#include "formats/cp437.hpp"

#include <algorithm>
#include <array>

namespace console {
namespace {

constexpr int columns = screen_model::columns;
constexpr std::array<int, 8> ansi_digit = {0, 4, 2, 6, 1, 5, 3, 7};

int param(const std::vector<int>& p, std::size_t i, int dflt) { return (i < p.size() && p[i] >= 0) ? p[i] : dflt; }

std::string number(int v, int most) { return v < 0 ? std::string() : std::to_string(std::min(v, most)); }

std::string csi(std::string_view body, char final) {
    std::string s = "\x1b[";
    s += body;
    s += final;
    return s;
}

}  // namespace

std::vector<int> ansi_params(std::string_view body) {
    std::vector<int> p;
    int v = -1;
    for (char ch : body) {
        if (ch >= '0' && ch <= '9') {
            v = (v < 0 ? 0 : v) * 10 + (ch - '0');
            if (v > 9999) v = 9999;
        } else if (ch == ';') {
            p.push_back(v);
            v = -1;
        }
    }
    p.push_back(v);
    return p;
}

// Only the sequences the old driver knew reach the terminal, and only as it understood them. A
// picture is outside input: other sequences could make the terminal answer into the keyboard,
// switch screens, empty its history, hide the cursor or catch the mouse, and outlast the
// program; a number of thirty digits is no position on any screen. So the sequence is written
// anew from what the driver took out of it: positions and counts no larger than the screen,
// only the colour numbers it had, and nothing at all where it did nothing.
std::string driver_sequence(char final, std::string_view body, int rows) {
    if (final == 'h' || final == 'l') {
        if (body == "7" || body == "?7" || body == "=7") return csi(body, final);  // line wrap
        return {};
    }
    if (!std::all_of(body.begin(), body.end(), [](char ch) { return (ch >= '0' && ch <= '9') || ch == ';'; })) return {};
    const auto p = ansi_params(body);
    switch (final) {
    case 'H':
    case 'f': {
        std::string s = number(param(p, 0, -1), rows);
        std::string column = number(param(p, 1, -1), columns);
        if (!column.empty()) {
            s += ';';
            s += column;
        }
        return csi(s, final);
    }
    case 'A':
    case 'B':
    case 'C':
    case 'D': return csi(number(param(p, 0, -1), columns), final);
    case 's':
    case 'u': return csi({}, final);
    case 'J': {
        int mode = param(p, 0, 0);
        if (mode > 2) return {};
        // The old driver put the cursor home after clearing the screen; terminals leave it.
        return mode == 2 ? std::string("\x1b[2J\x1b[H") : csi(std::to_string(mode), 'J');
    }
    case 'K': return "\x1b[K";  // the driver cleared to the end of the line, whatever followed
    case 'm': {
        std::string kept;
        for (int v : p) {
            v = std::max(v, 0);
            if (v == 0 || v == 1 || v == 5 || v == 7 || (v >= 30 && v <= 37) || (v >= 40 && v <= 47)) {
                if (!kept.empty()) kept += ';';
                kept += std::to_string(v);
            }
        }
        return kept.empty() ? std::string() : csi(kept, 'm');
    }
    default: return {};
    }
}

void picture_text_bytes(std::string& out, std::uint8_t c, bool wraps) {
    if (c == 10) {
        out +=
            "\x1b"
            "D";  // down in the same column, whatever the tty makes of a line feed
    } else if (c == 7 || c == 8 || c == 13) {
        out += static_cast<char>(c);
    } else {
        out += cp437::glyph_utf8(c);
        // The old driver went on to the next row as soon as the last column was written; a
        // terminal waits for the next character, so a line end behind a full row would not
        // leave the empty row the picture had on the PC.
        if (wraps)
            out +=
                "\r\x1b"
                "D";
    }
}

void ansi_driver::update_attr() {
    int fg = fg_ | (bold_ ? 8 : 0), bg = bg_;
    if (reverse_) std::swap(fg, bg);
    attr_ = static_cast<std::uint8_t>(((bg & 7) << 4) | (fg & 15) | (blink_ ? 0x80 : 0));
}

// What the old console driver did with a sequence, in the model.
void ansi_driver::apply(char final, std::string_view body, screen_model& m, picture_out& o) {
    auto p = ansi_params(body);
    const int rows = m.rows();
    int x = m.cursor_x(), y = m.cursor_y();
    switch (final) {
    case 'H':
    case 'f': m.set_cursor(param(p, 1, 1), param(p, 0, 1)); break;
    case 'A': m.set_cursor(x, y - std::max(1, param(p, 0, 1))); break;
    case 'B': m.set_cursor(x, y + std::max(1, param(p, 0, 1))); break;
    case 'C': m.set_cursor(x + std::max(1, param(p, 0, 1)), y); break;
    case 'D': m.set_cursor(x - std::max(1, param(p, 0, 1)), y); break;
    case 's': saved_x_ = x, saved_y_ = y; break;
    case 'u': m.set_cursor(saved_x_, saved_y_); break;
    case 'J': {
        int mode = param(p, 0, 0);
        if (mode == 2) {
            m.clear(m.whole(), attr_, nullptr);
            m.set_cursor(1, 1);
        } else if (mode == 0) {
            m.clear({x, y, columns, y}, attr_, nullptr);
            if (y < rows) m.clear({1, y + 1, columns, rows}, attr_, nullptr);
        } else if (mode == 1) {
            if (y > 1) m.clear({1, 1, columns, y - 1}, attr_, nullptr);
            m.clear({1, y, x, y}, attr_, nullptr);
        }
        break;
    }
    case 'K': m.clear({x, y, columns, y}, attr_, nullptr); break;
    case 'h':
    case 'l':
        if (body == "7" || body == "?7" || body == "=7") {
            wrap_ = final == 'h';
            if (!wrap_) o.wrap_switched_off();
        }
        break;
    case 'm':
        for (std::size_t i = 0; i < p.size(); ++i) {
            int v = p[i] < 0 ? 0 : p[i];
            if (v == 0) {
                fg_ = 7, bg_ = 0;
                bold_ = blink_ = reverse_ = false;
            } else if (v == 1) {
                bold_ = true;
            } else if (v == 5) {
                blink_ = true;
            } else if (v == 7) {
                reverse_ = true;
            } else if (v >= 30 && v <= 37) {
                fg_ = ansi_digit[static_cast<std::size_t>(v - 30)];
            } else if (v >= 40 && v <= 47) {
                bg_ = ansi_digit[static_cast<std::size_t>(v - 40)];
            }
        }
        update_attr();
        break;
    default: break;
    }
}

// A byte of a picture shown as text: the driver writes over the whole screen, not the window.
void ansi_driver::text(std::uint8_t c, screen_model& m, picture_out& o) {
    const bool control = c == 7 || c == 8 || c == 10 || c == 13;
    o.text(c, !control && m.cursor_x() == columns && wrap_, attr_);
    if (!wrap_ && m.cursor_x() == columns && !control) {
        m.at(m.cursor_x(), m.cursor_y()) = cell{c, attr_};  // without wrap the last column is written over
        return;
    }
    // The terminal scrolls by itself with the line feed; the model does the same, unseen.
    m.put(c, attr_, m.whole(), nullptr);
    if (c == 10) o.line_end();
}

void ansi_driver::out(std::uint8_t c, screen_model& m, picture_out& o) {
    if (c == 9) {
        int blanks = 8 - (dos_column_ & 7);
        for (int i = 0; i < blanks; ++i) out(' ', m, o);
        return;
    }
    if (c >= 0x20) ++dos_column_;
    else if (c == 13) dos_column_ = 0;
    else if (c == 8 && dos_column_ > 0) --dos_column_;
    byte(c, m, o);
}

void ansi_driver::byte(std::uint8_t c, screen_model& m, picture_out& o) {
    switch (state_) {
    case 0:
        if (c == 27) {
            state_ = 1;
            return;
        }
        text(c, m, o);
        return;
    case 1:
        if (c == '[') {
            state_ = 2;
            seq_ = "\x1b[";
            return;
        }
        // Only ESC [ begins a sequence for the driver; a lone ESC is a glyph.
        state_ = 0;
        text(27, m, o);
        out(c, m, o);
        return;
    default:
        if (c >= 0x20 && c <= 0x3F) {
            seq_ += static_cast<char>(c);
            if (seq_.size() > 64) {
                state_ = 0;  // no driver keeps a sequence that long
                seq_.clear();
            }
            return;
        }
        state_ = 0;
        if (c >= 0x40 && c <= 0x7E) {
            const char final = static_cast<char>(c);
            std::string body = seq_.substr(2);
            seq_.clear();
            std::string normal = driver_sequence(final, body, m.rows());
            if (!normal.empty()) o.sequence(normal, attr_);
            if (final == 'C') {
                o.moved_right(std::min(columns - m.cursor_x(), std::max(1, param(ansi_params(body), 0, 1))));
            }
            apply(final, body, m, o);
            return;
        }
        // A sequence broken by another byte is dropped; the byte counts on its own.
        seq_.clear();
        out(c, m, o);
        return;
    }
}

namespace {

class string_out : public picture_out {
public:
    std::string bytes;
    void text(std::uint8_t c, bool wraps, std::uint8_t) override { picture_text_bytes(bytes, c, wraps); }
    void sequence(const std::string& seq, std::uint8_t) override { bytes += seq; }
};

}  // namespace

std::string picture_to_terminal(std::string_view picture) {
    screen_model m(25);
    ansi_driver d;
    string_out o;
    for (char c : picture) d.out(static_cast<std::uint8_t>(c), m, o);
    return std::move(o.bytes);
}

}  // namespace console
