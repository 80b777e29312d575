// splitchat's screen: the windows, their 200-line buffers, the layout and the showing of received text.
#include <cstring>
#include <string>

#include "formats/swap.hpp"
#include "platform/console/console.hpp"
#include "splitchat/splitchat.hpp"
#include "units/chat/chat.hpp"
#include "units/fossil/fossil.hpp"

namespace splitchat {

namespace {

constexpr char free_mark = 1;

std::uint8_t* line_at(int i, int l) { return buffers.data() + (i - 1) * window_size + (l - 1) * line_size; }

bool is_free(int i, int l) {
    const std::uint8_t* p = line_at(i, l);
    return p[0] == 1 && p[1] == static_cast<std::uint8_t>(free_mark);
}

void set_current(int i, const std::string& s) {
    std::uint8_t* p = line_at(i, lines_per_window);
    std::size_t n = std::min<std::size_t>(s.size(), columns);
    p[0] = static_cast<std::uint8_t>(n);
    std::memcpy(p + 1, s.data(), n);
}

// The finished line moves into the history; the current line starts empty.
void shift_history(int i) {
    std::memmove(line_at(i, 1), line_at(i, 2), static_cast<std::size_t>((lines_per_window - 1) * line_size));
    set_current(i, "");
}

std::string padded(std::string s, std::size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// A window that nobody has drawn yet (text for a sender that has none) still gets a place.
void settle_cursor(int q) {
    if (cur_x[q] == 0) cur_x[q] = 1;
    if (cur_y[q] == 0) cur_y[q] = static_cast<std::uint8_t>(std::min<int>(win_top[q] + 1, rows));
}

}  // namespace

char shown_as(char ch) {
    const auto b = static_cast<std::uint8_t>(ch);
    // A control byte would act on the terminal instead of standing on it.
    return b < 32 || b == key_del ? static_cast<char>(placeholder) : ch;
}

std::string shown_as(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = shown_as(c);
    return out;
}

void allocate_buffers() {
    buffers.assign(windows * window_size, 1);
    for (int i = 1; i <= windows; ++i) clear_window(i);
}

void free_buffers() {
    buffers.clear();
    buffers.shrink_to_fit();
}

void clear_window(int i) {
    std::memset(line_at(i, 1), 1, window_size);
    set_current(i, "");
    cur_x[i] = 0;
    cur_y[i] = 0;
}

std::string line_text(int i, int l) {
    const std::uint8_t* p = line_at(i, l);
    return std::string(reinterpret_cast<const char*>(p + 1), std::min<std::size_t>(p[0], columns));
}

void update_windows() {
    formats::swap_typ rec{};
    std::array<bool, windows + 1> here{};
    std::array<std::string, windows + 1> names{};
    for (std::uint8_t p = 1; p <= windows; ++p) {
        here[p] = chat::present(p, rec);
        names[p] = rec.name.str();
    }
    // Leaving. A line whose participant is now another one (it left and joined again between two
    // looks) gives up the old window too, so one line never has two windows.
    for (int i = 1; i <= windows; ++i) {
        if (win_line[i] == 0 || (here[win_line[i]] && names[win_line[i]] == win_name[i])) continue;
        win_name[i].clear();
        win_line[i] = 0;
        clear_window(i);
        --shown;
    }
    // Joining.
    for (std::uint8_t p = 1; p <= windows; ++p) {
        if (!here[p]) continue;
        bool has = false;
        for (int i = 1; i <= windows; ++i)
            if (win_line[i] == p && win_name[i] == names[p]) has = true;
        if (has) continue;
        for (int i = 1; i <= windows; ++i) {
            if (!win_name[i].empty()) continue;
            ++shown;
            win_name[i] = names[p];
            win_line[i] = p;
            clear_window(i);
            break;
        }
    }
}

void new_layout() {
    update_windows();
    formats::swap_typ rec{};
    int n = 0;
    for (std::uint8_t p = 1; p <= windows; ++p)
        if (chat::present(p, rec)) ++n;
    // Nobody to show (not even this copy, whose record could not be read): nothing is drawn.
    if (n == 0) return;
    ++activity;
    fossil::cls();
    const int h = rows / n, r = rows % n;
    int k = 0, hk = 0;
    hot_line.fill(0);
    for (int i = 1; i <= windows; ++i) {
        if (win_line[i] != 0) {
            ++k;
            if (win_line[i] != own_line) hot_line[++hk] = win_line[i];
        }
        int top = (k - 1) * h, bottom = k * h;
        if (k != 1) top += r;
        bottom += r;
        if (top == 0) top = 1;
        win_top[i] = static_cast<std::uint8_t>(top);
        win_bottom[i] = static_cast<std::uint8_t>(bottom);
    }
    hk = 0;
    for (int i = 1; i <= windows; ++i) {
        if (win_line[i] == 0) continue;
        int used = 0;
        if (h > 2) {
            for (int l = lines_per_window; l >= 1 && !is_free(i, l) && used < h - 2; --l) ++used;
        }
        for (int q = 1; q <= used; ++q)
            fossil::writestrxy(1, static_cast<std::uint8_t>(win_top[i] + q), line_text(i, lines_per_window - used + q),
                               10, 0);
        if (cur_x[i] == 0) cur_x[i] = 1;
        cur_y[i] = static_cast<std::uint8_t>(win_top[i] + used);
        fossil::writestrxy(1, win_top[i], bar, 1, 0);
        fossil::writestrxy(1, win_bottom[i], bar, 1, 0);
        // A record that cannot be read whole now names nobody: the window keeps its name.
        const std::string name = chat::read_swap(rec, win_line[i]) == chat::seal::ours ? rec.name.str() : win_name[i];
        fossil::writestrxy(1, win_top[i], padded(shown_as(name), 20), 15, 1);
        fossil::writestrxy(1, win_bottom[i], padded("Ende mit CTRL-X", 20), 15, 1);
        if (win_line[i] != own_line) {
            ++hk;
            std::string label = "   CTRL-";
            label += static_cast<char>('A' + hk - 1);
            label += "  ";
            fossil::writestrxy(69, win_top[i], label, 15, 0);
        }
    }
    own_win = windows;
    for (int i = 1; i <= windows; ++i)
        if (win_line[i] == own_line) {
            own_win = static_cast<std::uint8_t>(i);
            break;
        }
    settle_cursor(own_win);
    fossil::locate(cur_x[own_win], cur_y[own_win]);
    fossil::setfarbe(10, 0);
}

void show_text() {
    formats::swap_typ m{}, s{};
    // Only a whole record of ours holds text; anything else is never shown as if it were.
    if (chat::read_swap(m, own_line) != chat::seal::ours || m.count == 0) return;
    const std::uint8_t w = m.from_line;
    if (w >= 1 && w <= windows) chat::read_swap(s, w);
    int q = windows;
    for (int i = 1; i <= windows; ++i)
        if (!win_name[i].empty() && win_name[i] == s.name.str() && win_line[i] == s.from_line) {
            q = i;
            break;
        }
    settle_cursor(q);
    ++activity;
    const int count = m.count;
    for (int k = 1; k <= count; ++k) {
        const char raw = static_cast<char>(m.data[k - 1]);
        if (k == m.count) {
            // The inbox is marked empty before its last character is shown. The sender's
            // acknowledgement of the text (safe in the inbox since it was taken) goes out in the
            // same write, so that the others wake once for both.
            m.count = 0;
            chat::write_swap(m, own_line);
            chat::send_acks();
            chat::write_held_now();
        }
        if (raw == key_return) {
            new_line(q);
            cur_x[q] = 1;
            shift_history(q);
            fossil::locate(cur_x[q], cur_y[q]);
            chat::read_swap(m, own_line);
        } else if (raw == key_backspace) {
            if (cur_x[q] > 1) {
                --cur_x[q];
                std::string cur = line_text(q, lines_per_window);
                if (!cur.empty()) cur.pop_back();
                set_current(q, cur);
                fossil::writecharxy(cur_x[q], cur_y[q], ' ');
                fossil::locate(cur_x[q], cur_y[q]);
            }
            chat::read_swap(m, own_line);
        } else {
            const char ch = shown_as(raw);
            fossil::writecharxy(cur_x[q], cur_y[q], ch);
            std::string cur = line_text(q, lines_per_window);
            if (cur.size() < columns) cur += ch;
            set_current(q, cur);
            ++cur_x[q];
            if (cur_x[q] > columns) {
                new_line(q);
                cur_x[q] = 1;
                shift_history(q);
                fossil::locate(cur_x[q], cur_y[q]);
            }
        }
    }
    settle_cursor(own_win);
    fossil::locate(cur_x[own_win], cur_y[own_win]);
}

void new_line(int i) {
    ++cur_y[i];
    if (cur_y[i] > win_bottom[i] - 1) {
        fossil::set_window(static_cast<std::uint8_t>(win_top[i] + 1), static_cast<std::uint8_t>(win_bottom[i] - 1));
        cur_y[i] = static_cast<std::uint8_t>(win_bottom[i] - 1);
        fossil::locate(columns, cur_y[i]);
        fossil::send(key_esc);
        fossil::send('D');
        // Locally the text window covers the window's text rows: a line break on its last row
        // scrolls it by one.
        console::gotoxy(columns, cur_y[i] - win_top[i]);
        console::write_char(10);
        fossil::set_window(1, rows);
    }
}

}  // namespace splitchat
