// The `utf8` word of a port over the in-process line and a pseudo-terminal: what each byte of
// the door's becomes on the line, what each of the caller's characters becomes for the door,
// and that the door's counts and status stay those of the bytes it handed over.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fossil/fossil_driver.hpp"
#include "tests/fossil/line_pair.hpp"
#include "tests/fossil/peers.hpp"

namespace {

using fossil_driver::regs;

regs call(int com, std::uint8_t fn, std::uint8_t al = 0) {
    regs r{};
    r.set_ah(fn);
    r.set_al(al);
    r.dx = static_cast<std::uint16_t>(com - 1);
    fossil_driver::int14(r);
    return r;
}

void send_bytes(int com, const std::string& s) {
    for (char c : s) call(com, 0x01, static_cast<std::uint8_t>(c));
}

// Everything that waits for the door, as the door's calls would take it.
std::string door_input(int com) {
    std::string got;
    while (call(com, 0x03).ah() & 0x01) got += static_cast<char>(call(com, 0x02).al());
    return got;
}

struct out_case {
    const char* what;
    std::string door, line;
};

TEST(fossil_utf8, the_doors_bytes_on_the_line) {
    const out_case cases[] = {
        {"shades and blocks", "\xB0\xB1\xB2\xDB\xDC\xDF", "░▒▓█▄▀"},
        {"umlauts and sharp s", "\x84\x94\x81\x8E\x99\x9A\xE1", "äöüÄÖÜß"},
        {"frames", "\xC9\xCD\xBB\xBA\xC8\xBC\xDA\xC4\xBF", "╔═╗║╚╝┌─┐"},
        {"ASCII", "Hallo, Welt! ~", "Hallo, Welt! ~"},
        {"controls the terminal acts on", std::string("\x07\x08\t\n\x0C\r\0", 7),
         std::string("\x07\x08\t\n\x0C\r\0", 7)},
        {"glyphs at control places", "\x01\x02\x03\x10\x11\x18\x1A\x7F", "☺☻♥►◄↑→⌂"},
        {"colour sequence", "\x1b[1;33;40m\xB2", "\x1b[1;33;40m▓"},
        {"cursor and region", "\x1b[05;01H\x1b[02;24r\x1b[2J", "\x1b[05;01H\x1b[02;24r\x1b[2J"},
        {"ESC and the byte after it",
         "\x1b"
         "7\xB0\x1b"
         "8",
         "\x1b"
         "7░\x1b"
         "8"},
        {"ESC ESC", "\x1b\x1b[K", "\x1b\x1b[K"},
        {"a sequence broken off by text", "\x1b[1\x81", "\x1b[1ü"},
        {"ESC before a character", "\x1b\xB2", "\x1b▓"},
        {"the last code", "\xFF", "\u00A0"},
    };
    for (const auto& c : cases) {
        fossil_test::line_pair line(12, "utf8");
        ASSERT_EQ(call(12, 0x04).ax, fossil_driver::signature);
        send_bytes(12, c.door);
        EXPECT_EQ(line.sent(), c.line) << c.what;
    }
}

struct in_case {
    const char* what;
    std::string line, door;
};

TEST(fossil_utf8, the_callers_characters_for_the_door) {
    const in_case cases[] = {
        {"umlauts", "üäöÜÄÖß", "\x81\x84\x94\x9A\x8E\x99\xE1"},
        {"ASCII and the keys' sequences", "ab\r\x1b[A\x08\x7F", "ab\r\x1b[A\x08\x7F"},
        {"outside the code page", "a€b😀c", "abc"},
        {"glyphs whose place is a control code", "↑☺⌂x", "x"},
        {"the sharp s as Greek beta, no-break space", "β\u00A0", "\xE1\xFF"},
        {"stray continuation bytes", "\x80\xBFx", "x"},
        {"not UTF-8 at all (CP437 typed)", "\x81\xE1y", "y"},
        {"a character broken off", "\xC3z\xE2\x96w", "zw"},
        {"overlong form and surrogate", "\xC0\xAF\xE0\x80\xAF\xED\xA0\x80q", "q"},
    };
    for (const auto& c : cases) {
        fossil_test::line_pair line(12, "utf8");
        ASSERT_EQ(call(12, 0x04).ax, fossil_driver::signature);
        line.type(c.line);
        EXPECT_EQ(door_input(12), c.door) << c.what;
    }
}

TEST(fossil_utf8, a_character_cut_between_two_reads_is_joined) {
    fossil_test::line_pair line(12, "utf8");
    ASSERT_EQ(call(12, 0x04).ax, fossil_driver::signature);
    const std::string parts[] = {"\xE2", "\x96", "\x93"};  // ▓, B2h, in three reads
    for (const auto& part : parts) {
        EXPECT_EQ(call(12, 0x0C).ax, 0xFFFF);  // nothing for the door yet; this reads the line
        line.type(part);
    }
    EXPECT_EQ(call(12, 0x0C).ax, 0x00B2);
    EXPECT_EQ(door_input(12), "\xB2");
    // Purging drops a half character too.
    line.type("\xC3");
    EXPECT_EQ(call(12, 0x0C).ax, 0xFFFF);
    call(12, 0x0A);
    line.type(
        "\xBC"
        "k");
    EXPECT_EQ(door_input(12), "k");
}

TEST(fossil_utf8, counts_status_and_telnet_stay_those_of_the_door) {
    fossil_test::line_pair line(12, "telnet utf8");
    ASSERT_EQ(call(12, 0x04).ax, fossil_driver::signature);
    EXPECT_EQ(line.sent(), "\xFF\xFB\x01\xFF\xFB\x03");
    // One byte handed over is one byte taken, however many go on the line.
    EXPECT_EQ(call(12, 0x0B, 0xB2).ax, 1);
    const regs st = call(12, 0x01, 0xFF);  // no-break space: no telnet doubling, UTF-8 has no FFh
    EXPECT_EQ(st.ah() & 0x61, 0x60);
    EXPECT_EQ(st.al() & 0x88, 0x88);
    EXPECT_EQ(line.sent(), "▓\u00A0");
    // Telnet's commands come out first, then the characters are put together.
    line.type(std::string("\xC3\xFF\xFB\x18\xBC\r\0", 7));
    EXPECT_EQ(door_input(12), "\x81\r");
    EXPECT_EQ(line.sent(), "\xFF\xFE\x18");
}

// The word is read on every backend; other words stay refused.
TEST(fossil_utf8, the_word_on_every_backend) {
    fossil_peers::pty_pair pty;
    struct row {
        std::string setting;
        bool driver;
    } rows[] = {
        {"serial " + pty.slave + " utf8", true},
        {"serial " + pty.slave + " UTF8", true},
        {"tcp-listen 127.0.0.1:0 utf8 telnet", true},
        {"stdio utf8", true},
        {"fd 2 utf8", true},
        {"serial " + pty.slave + " telnet", false},
        {"serial " + pty.slave + " utf8 utf8", false},
        {"fd 2 telnet utf8 extra", false},
        {"pty /nonexistent/dir/link utf8", false},  // read, but the link cannot be made
    };
    for (const auto& r : rows) {
        setenv("ORBIT_COM13", r.setting.c_str(), 1);
        EXPECT_EQ(call(13, 0x04).ax == fossil_driver::signature, r.driver) << r.setting;
        call(13, 0x05);
    }
    unsetenv("ORBIT_COM13");
}

// Over a real pseudo-terminal, with a pause between the parts of a character.
TEST(fossil_utf8, a_split_character_on_a_serial_line) {
    fossil_peers::pty_pair pty;
    setenv("ORBIT_COM14", ("serial " + pty.slave + " utf8").c_str(), 1);
    ASSERT_EQ(call(14, 0x04).ax, fossil_driver::signature);
    fossil_peers::write_str(pty.master, "\xC3");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(call(14, 0x0C).ax, 0xFFFF);
    fossil_peers::write_str(pty.master, "\xBC");
    EXPECT_EQ(call(14, 0x02).ax, 0x0081);
    send_bytes(14, "\x84");
    EXPECT_EQ(fossil_peers::read_count(pty.master, 2), "ä");
    call(14, 0x05);
    unsetenv("ORBIT_COM14");
}

}  // namespace
