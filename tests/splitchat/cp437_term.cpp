// A caller's terminal program for the tests: joins the terminal it runs in to a line, showing the line's CP437 as UTF-8.
//
//   cp437_term PATH      the terminal side of a pseudo-terminal line (a `pty` backend's link)
//
// Keys typed go to the line as CP437; what comes from the line is shown with its CP437 glyphs.
// Ends when the line hangs up.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "formats/cp437.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int line = ::open(argv[1], O_RDWR | O_NOCTTY);
    if (line < 0) return 1;
    termios saved{}, raw{};
    bool tty = tcgetattr(0, &saved) == 0;
    if (tty) {
        raw = saved;
        cfmakeraw(&raw);
        tcsetattr(0, TCSANOW, &raw);
    }
    termios lt{};
    if (tcgetattr(line, &lt) == 0) {
        cfmakeraw(&lt);
        tcsetattr(line, TCSANOW, &lt);
    }
    char buf[4096];
    for (;;) {
        pollfd p[2] = {{line, POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[0].revents) {
            ssize_t n = ::read(line, buf, sizeof buf);
            if (n <= 0) break;
            std::string out;
            for (ssize_t i = 0; i < n; ++i) {
                auto c = static_cast<unsigned char>(buf[i]);
                // Control bytes and ASCII drive the terminal as they are; the rest are glyphs.
                if (c < 128) out += static_cast<char>(c);
                else out += cp437::glyph_utf8(c);
            }
            if (::write(1, out.data(), out.size()) < 0) break;
        }
        if (p[1].revents) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) break;
            std::string keys = cp437::from_utf8(std::string(buf, static_cast<std::size_t>(n)));
            if (::write(line, keys.data(), keys.size()) < 0) break;
        }
    }
    if (tty) tcsetattr(0, TCSANOW, &saved);
    return 0;
}
