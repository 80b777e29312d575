// Fuzz target: an ANSI picture through the console's DOS character output to a real terminal.
//
// The console runs detached from standard output with a pseudo-terminal as its local screen,
// as a door's console does; everything that reaches the terminal is read back and taken apart.
// Properties of what the terminal receives:
//   - escape sequences are only those the old driver knew (cursor moves and positions, save and
//     restore, clearing screen and line, colours, line wrap), the console's own cursor and
//     colour settings, its scrolling (ESC D, a scroll region) and nothing else
//   - their numbers are ones a screen can use; no scrollback clearing (ESC [ 3 J)
//   - no raw control byte reaches the terminal except BEL, BS, CR, LF and ESC starting one of
//     the sequences above
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/console/console.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

constexpr std::string_view marker = "\x01\x02\x03\x04";

struct terminal {
    int master = -1, slave = -1;
    std::mutex m;
    std::condition_variable cv;
    std::string seen;

    terminal() {
        struct winsize ws = {25, 80, 0, 0};
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, &ws) != 0) std::abort();
        struct termios t;
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        ::setenv("ORBIT_LOCAL_TTY", name, 1);
        ::setenv("TERM", "dumb", 1);  // no cursor position query to answer
        ::unsetenv("NO_COLOR");
        std::thread([this] {
            char buf[8192];
            for (;;) {
                ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0) return;
                std::lock_guard<std::mutex> lock(m);
                seen.append(buf, static_cast<std::size_t>(n));
                cv.notify_all();
            }
        }).detach();
    }

    // Everything the console has written so far.
    std::string take() {
        // The fuzzer's timer may interrupt the write; it is tried again.
        for (std::size_t put = 0; put < marker.size();) {
            const ssize_t w = ::write(slave, marker.data() + put, marker.size() - put);
            if (w > 0) put += static_cast<std::size_t>(w);
            else if (!(w < 0 && errno == EINTR)) std::abort();
        }
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return seen.find(marker) != std::string::npos; });
        auto at = seen.find(marker);
        std::string out = seen.substr(0, at);
        seen.erase(0, at + marker.size());
        return out;
    }
};

bool digits_and_semicolons(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == ';')) return false;
    return true;
}

// The numbers of a parameter list, each checked against what a screen can use.
bool usable_numbers(std::string_view s) {
    std::size_t run = 0;
    long value = 0;
    for (char c : s) {
        if (c == ';') {
            run = 0;
            value = 0;
            continue;
        }
        if (++run > 4) return false;
        value = value * 10 + (c - '0');
        if (value > 999) return false;
    }
    return true;
}

bool colour_codes(std::string_view s) {
    std::size_t i = 0;
    while (i <= s.size()) {
        auto semi = s.find(';', i);
        std::string_view p = s.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i);
        int v = p.empty() ? 0 : std::atoi(std::string(p).c_str());
        bool ok = (v >= 0 && v <= 8) || (v >= 30 && v <= 37) || (v >= 40 && v <= 47) || (v >= 90 && v <= 97);
        if (!ok) return false;
        if (semi == std::string_view::npos) break;
        i = semi + 1;
    }
    return true;
}

void check_output(std::string_view out) {
    std::size_t i = 0;
    while (i < out.size()) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c != 0x1b) {
            FUZZ_CHECK("ansi-no-raw-control", c >= 0x20 || c == 7 || c == 8 || c == 10 || c == 13);
            ++i;
            continue;
        }
        FUZZ_CHECK("ansi-sequence-complete", i + 1 < out.size());
        if (i + 1 >= out.size()) return;
        if (out[i + 1] == 'D') {  // the console's own line feed
            i += 2;
            continue;
        }
        FUZZ_CHECK("ansi-only-csi", out[i + 1] == '[');
        std::size_t j = i + 2;
        while (j < out.size() && static_cast<unsigned char>(out[j]) >= 0x20 &&
               static_cast<unsigned char>(out[j]) <= 0x3F)
            ++j;
        FUZZ_CHECK("ansi-sequence-complete", j < out.size());
        if (j >= out.size()) return;
        const char final = out[j];
        std::string_view body = out.substr(i + 2, j - i - 2);
        bool known = false;
        switch (final) {
        case 'H':
        case 'f':
        case 'A':
        case 'B':
        case 'C':
        case 'D':
        case 's':
        case 'u':
        case 'K':
        case 'r': known = digits_and_semicolons(body); break;
        case 'J':
            known = body.empty() || body == "0" || body == "1" || body == "2";
            FUZZ_CHECK("ansi-no-scrollback-clear", body != "3");
            break;
        case 'm':
            known = digits_and_semicolons(body);
            FUZZ_CHECK("ansi-colour-codes", !known || colour_codes(body));
            break;
        case 'h':
        case 'l': known = body == "7" || body == "?7" || body == "=7"; break;
        default: break;
        }
        FUZZ_CHECK("ansi-known-sequence", known);
        FUZZ_CHECK("ansi-usable-numbers",
                   !known || body.find_first_of("?=") != std::string_view::npos || usable_numbers(body));
        i = j + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static terminal* term = [] {
        auto* t = new terminal;
        console::detach_from_stdio();
        console::clrscr();
        console::flush();
        t->take();
        return t;
    }();
    // Whatever the input before left half done, a complete sequence brings the driver back to text.
    for (char c : std::string_view("\x1b[0m")) console::dos_char_out(static_cast<std::uint8_t>(c));
    // Long enough for every sequence the driver keeps, short of the console's output buffer.
    const std::size_t n = size > 8192 ? 8192 : size;
    for (std::size_t i = 0; i < n; ++i) console::dos_char_out(data[i]);
    console::flush();
    check_output(term->take());
    return 0;
}
