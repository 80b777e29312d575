// The console's keyboard: bytes from the terminal or a script taken apart into DOS key codes,
// key reads, and line reads with echo and editing.
#include "platform/console/console.hpp"
#include "platform/console/console_detail.hpp"
#include "platform/console/ways_out.hpp"

#include "formats/cp437.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <vector>

namespace console {
namespace {

using detail::io;

// Scan codes of the letters, for Alt and a letter typed as ESC and the letter.
constexpr std::array<std::uint8_t, 26> alt_scan = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                   49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

std::deque<std::uint8_t>& keys = detail::state.keys;
std::deque<std::uint8_t>& in_bytes = detail::state.in_bytes;
bool& in_eof = detail::state.in_eof;
bool& plain_last_cr = detail::state.plain_last_cr;

// One byte of input: -1 when none came within timeout_ms (negative waits), -2 at the end.
int next_byte(int timeout_ms) {
    if (!in_bytes.empty()) {
        int b = in_bytes.front();
        in_bytes.pop_front();
        return b;
    }
    if (in_eof || io.in_fd < 0) return -2;
    for (;;) {
        struct pollfd p = {io.in_fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            in_eof = true;
            return -2;
        }
        if (r == 0) return -1;
        char buf[4096];
        ssize_t n = ::read(io.in_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            in_eof = true;
            return -2;
        }
        if (n == 0) {
            in_eof = true;
            return -2;
        }
        for (ssize_t i = 1; i < n; ++i) in_bytes.push_back(static_cast<std::uint8_t>(buf[i]));
        return static_cast<std::uint8_t>(buf[0]);
    }
}

void unread_byte(int b) { in_bytes.push_front(static_cast<std::uint8_t>(b)); }

void push_extended(std::uint8_t scan) {
    keys.push_back(0);
    keys.push_back(scan);
}

std::uint8_t scan_of_tilde(int n) {
    switch (n) {
    case 1:
    case 7: return 71;  // Home
    case 2: return 82;  // Insert
    case 3: return 83;  // Delete
    case 4:
    case 8: return 79;  // End
    case 5: return 73;  // Page up
    case 6: return 81;  // Page down
    case 11: return 59;
    case 12: return 60;
    case 13: return 61;
    case 14: return 62;
    case 15: return 63;
    case 17: return 64;
    case 18: return 65;
    case 19: return 66;
    case 20: return 67;
    case 21: return 68;
    case 23: return 133;
    case 24: return 134;
    default: return 0;
    }
}

std::uint8_t scan_of_final(int f) {
    switch (f) {
    case 'A': return 72;
    case 'B': return 80;
    case 'C': return 77;
    case 'D': return 75;
    case 'H': return 71;
    case 'F': return 79;
    case 'P': return 59;
    case 'Q': return 60;
    case 'R': return 61;
    case 'S': return 62;
    case 'Z': return 15;  // Shift-Tab
    default: return 0;
    }
}

// Bytes that follow ESC closely belong to one key; a terminal sends them in one piece.
constexpr int escape_wait_ms = 50;

void take_escape() {
    int b = next_byte(escape_wait_ms);
    if (b < 0) {
        keys.push_back(27);
        return;
    }
    if (b == '[' || b == 'O') {
        std::string params;
        int f;
        for (;;) {
            f = next_byte(escape_wait_ms);
            if (f < 0) return;  // a broken sequence is no key
            if (f == '[' && b == '[' && params.empty()) {
                // The Linux console's F1 to F5: ESC [ [ A to E.
                int g = next_byte(escape_wait_ms);
                if (g >= 'A' && g <= 'E') push_extended(static_cast<std::uint8_t>(59 + (g - 'A')));
                return;
            }
            if (f >= 0x40 && f <= 0x7E) break;
            params += static_cast<char>(f);
            if (params.size() > 16) return;
        }
        std::uint8_t scan = 0;
        if (f == '~') {
            scan = scan_of_tilde(std::atoi(params.c_str()));
        } else if (f == 'R' && !params.empty()) {
            // A cursor position report is the terminal's answer, not a key (F3 comes bare).
        } else {
            scan = scan_of_final(f);
        }
        if (scan) push_extended(scan);
        return;
    }
    if (b == 27) {
        keys.push_back(27);
        unread_byte(27);
        return;
    }
    int lower = (b >= 'A' && b <= 'Z') ? b + 32 : b;
    if (lower >= 'a' && lower <= 'z') {
        push_extended(alt_scan[static_cast<std::size_t>(lower - 'a')]);
        return;
    }
    keys.push_back(27);
    unread_byte(b);
}

void take_utf8(int lead) {
    int need = (lead >= 0xF0) ? 3 : (lead >= 0xE0) ? 2 : (lead >= 0xC0) ? 1 : 0;
    if (need == 0) {
        keys.push_back(static_cast<std::uint8_t>(lead));
        return;
    }
    char32_t cp = static_cast<char32_t>(lead & (0x3F >> need));
    std::vector<int> got;
    for (int i = 0; i < need; ++i) {
        int b = next_byte(escape_wait_ms);
        if (b < 0 || (b & 0xC0) != 0x80) {
            // Not UTF-8 after all: the bytes are taken as code page 437.
            keys.push_back(static_cast<std::uint8_t>(lead));
            for (int g : got) keys.push_back(static_cast<std::uint8_t>(g));
            if (b >= 0) unread_byte(b);
            return;
        }
        got.push_back(b);
        cp = (cp << 6) | static_cast<char32_t>(b & 0x3F);
    }
    int c = cp437::from_unicode(cp);
    keys.push_back(static_cast<std::uint8_t>(c < 0 ? '?' : c));
}

// Takes apart the input into keys; waits for one when asked to.
void fill_keys(bool wait) {
    while (keys.empty()) {
        int b = next_byte(wait ? -1 : 0);
        if (b < 0) return;
        if (!io.in_tty) {
            // A script's line end is Enter, whether it ends in LF or CR LF.
            if (b == '\n') {
                if (plain_last_cr) {
                    plain_last_cr = false;
                    continue;
                }
                keys.push_back(13);
                continue;
            }
            plain_last_cr = (b == '\r');
        }
        if (b == 27) {
            take_escape();
        } else if (b == 127) {
            keys.push_back(8);
        } else if (b == 0) {
            push_extended(3);  // Ctrl-@: on the PC an extended key too, so a 0 is never alone
        } else if (b >= 0x80) {
            take_utf8(b);
        } else {
            keys.push_back(static_cast<std::uint8_t>(b));
        }
    }
}

bool have_keyboard() { return io.in_fd >= 0; }

void raw_if_terminal() {
    if (io.in_tty) ways_out::enter_raw(io.in_fd);
}

// A script's line: up to LF, a CR before it dropped, UTF-8 taken to code page 437. A keyboard
// whose screen is elsewhere (output to a file) types it in the terminal's own line mode, which
// echoes it.
std::string script_line(std::size_t max_len) {
    bool was_raw = ways_out::raw_active();
    ways_out::leave_raw();
    // No character takes more than four bytes in UTF-8, so this keeps all the field can hold
    // and a CR behind it; the rest of the line is read and thrown away, however long.
    const std::size_t keep = 4 * max_len + 1;
    std::string raw;
    bool ended = false;
    auto take = [&](int b) {
        if (raw.size() < keep) raw += static_cast<char>(b);
    };
    while (!keys.empty() && !ended) {
        // Keys already taken apart come first.
        std::uint8_t k = keys.front();
        keys.pop_front();
        if (k == 13) ended = true;
        else take(k);
    }
    while (!ended) {
        int b = next_byte(-1);
        if (b < 0 || b == '\n') break;
        take(b);
    }
    if (was_raw) raw_if_terminal();
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = cp437::from_utf8(raw);
    if (line.size() > max_len) line.resize(max_len);
    writeln(line);
    flush();
    return line;
}

}  // namespace

namespace detail {

// Asks the terminal where its cursor is, so output goes on below what the shell left there. A
// busy machine may take a while to answer; a terminal that never answers costs a second once.
bool ask_cursor_position(int& r, int& c) {
    static const char ask[] = "\x1b[6n";
    write_all(io.out_fd, ask, sizeof ask - 1);
    std::string held;
    r = c = 0;
    bool answered = false;
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = 1000 - ((now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000);
        if (left <= 0) break;
        int b = next_byte(static_cast<int>(left));
        if (b < 0) break;
        held += static_cast<char>(b);
        auto esc = held.rfind("\x1b[");
        if (esc != std::string::npos && b == 'R') {
            std::string body = held.substr(esc + 2, held.size() - esc - 3);
            auto semi = body.find(';');
            if (semi != std::string::npos) {
                r = std::atoi(body.substr(0, semi).c_str());
                c = std::atoi(body.substr(semi + 1).c_str());
                held.erase(esc);
                answered = true;
                break;
            }
        }
    }
    // Keys typed meanwhile stay for the program.
    for (auto it = held.rbegin(); it != held.rend(); ++it) unread_byte(static_cast<std::uint8_t>(*it));
    return answered && r >= 1 && c >= 1;
}

void forget_input() {
    keys.clear();
    in_bytes.clear();
    in_eof = false;
}

}  // namespace detail

bool keypressed() {
    detail::start();
    flush();
    if (!have_keyboard()) return false;
    raw_if_terminal();
    fill_keys(false);
    return !keys.empty();
}

int keyboard_fd() {
    detail::start();
    return have_keyboard() && !in_eof ? io.in_fd : -1;
}

std::uint8_t readkey() {
    detail::start();
    flush();
    if (!have_keyboard()) return 27;
    raw_if_terminal();
    fill_keys(true);
    if (keys.empty()) return 27;  // input has ended: as if the user had left with ESC
    std::uint8_t k = keys.front();
    keys.pop_front();
    return k;
}

std::string readln(std::size_t max_len) {
    detail::start();
    flush();
    std::string line;
    if (!have_keyboard()) return line;
    if (!io.in_tty || io.out != detail::out_kind::terminal) return script_line(max_len);
    raw_if_terminal();
    for (;;) {
        fill_keys(true);
        if (keys.empty()) break;
        std::uint8_t k = keys.front();
        keys.pop_front();
        if (k == 13) break;
        if (k == 0) {
            if (!keys.empty()) keys.pop_front();
            continue;
        }
        if (k == 8) {
            if (!line.empty()) {
                line.pop_back();
                write("\x08 \x08");
                flush();
            }
            continue;
        }
        if (k < 32) continue;
        if (line.size() >= max_len) continue;
        line += static_cast<char>(k);
        write_char(k);
        flush();
    }
    writeln();
    flush();
    return line;
}

bool on_terminal() {
    detail::start();
    return io.in_tty && io.out == detail::out_kind::terminal;
}

bool input_ended() {
    detail::start();
    if (io.in_tty) return false;
    if (!keys.empty() || !in_bytes.empty()) return false;
    if (io.in_fd < 0) return true;
    if (!in_eof) {
        int b = next_byte(0);
        if (b >= 0) unread_byte(b);
    }
    return in_eof;
}

void clear_keys() {
    detail::start();
    keys.clear();
    if (!io.in_tty) return;  // a script's input is not thrown away
    in_bytes.clear();
    tcflush(io.in_fd, TCIFLUSH);
    while (next_byte(0) >= 0) {
    }
    in_bytes.clear();
}

}  // namespace console
