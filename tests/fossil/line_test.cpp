// The terminal layer over a real pseudo-terminal line: the exact bytes at the far side, the
// local screen beside them, keys from the caller, DTR and the line settings.
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/console/console.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/fossil/door_line.hpp"
#include "units/fossil/fossil.hpp"

namespace {

using fossil_peers::read_count;
using fossil_peers::read_quiet;
using fossil_peers::write_str;
using fossil_test::detached;

const std::string esc = "\x1b";

// A door line on a pseudo-terminal: the serial backend on its terminal side, the test on the other.
class fossil_line : public fossil_test::door_line {
protected:
    // What reaches the far side: the n bytes expected and anything right behind them.
    std::string far_side(std::size_t n = 0) {
        // A step that expects nothing has no count to wait for, so it listens until the line stays
        // quiet; an unexpected byte then comes back as a non-empty string.
        if (n == 0) return read_quiet(pty.master, 100);
        std::string got = read_count(pty.master, n, 2000);
        // The short read behind the expected bytes catches a surplus. Without it, an extra byte
        // would stay in the line and fail the next step instead of this one.
        return got + read_quiet(pty.master, 20);
    }
    void expect_sent(const std::string& bytes, const std::string& what = {}) {
        EXPECT_EQ(far_side(bytes.size()), bytes) << what;
    }
};

// This test has no fixture, because init_fossil itself must find the setting and open the port.
// The setting therefore goes into the environment before the call. ORBIT_COM1 and the argument
// count ports from 1, while comport counts from 0.
TEST(fossil_line_start, init_fossil_sets_the_line_up_and_greets_the_modem) {
    fossil_peers::pty_pair pty;
    setenv("ORBIT_COM1", ("serial " + pty.slave).c_str(), 1);
    fossil::init_fossil(1);
    EXPECT_EQ(fossil::comport, 0);
    EXPECT_EQ(read_count(pty.master, 7), "ats0=1\r");
    termios t{};
    // Both ends of a pseudo-terminal share one set of terminal settings, so asking the master
    // shows what the driver set on the slave.
    ASSERT_EQ(tcgetattr(pty.master, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B38400);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_TRUE(t.c_cflag & CSTOPB);  // stop code 1
    // The first colour change after the start sends both parts.
    fossil::setfarbe(14, 0);
    // Ten bytes: ESC, the bracket, "1;33", ";", "40" and "m".
    EXPECT_EQ(read_count(pty.master, 10), esc + "[1;33;40m");
    EXPECT_EQ(fossil::exitproc, &fossil::fossil_exit);
}

// The steps build on each other, since setfarbe compares with the colours it sent last. From 14,0
// to 15,0 only the foreground differs, so "1;37" goes out alone; from 15,0 to 15,1 only the
// background does, giving "44"; 7,7 changes both. The order of the rows therefore matters.
TEST_F(fossil_line, colour_changes_send_only_what_changed) {
    struct step {
        std::uint8_t f, b;
        std::string bytes;
    } steps[] = {
        {14, 0, esc + "[1;33;40m"}, {14, 0, ""}, {15, 0, esc + "[1;37m"}, {15, 1, esc + "[44m"},
        {7, 7, esc + "[0;37;40m"},
    };
    for (const auto& s : steps) {
        fossil::setfarbe(s.f, s.b);
        expect_sent(s.bytes, std::to_string(s.f) + "," + std::to_string(s.b));
        EXPECT_EQ(console::textattr(), s.b * 16 + s.f);
    }
    // Colours already in force leave the local ones alone too.
    console::textcolor(2);
    // The unit still remembers 7,7 as sent, so this call does nothing at all, and the local
    // attribute keeps the 2 set behind its back: 7 * 16 + 2 = 114.
    fossil::setfarbe(7, 7);
    EXPECT_EQ(far_side(), "");
    EXPECT_EQ(console::textattr(), 7 * 16 + 2);
}

TEST_F(fossil_line, every_pc_colour_has_its_ansi_digits) {
    const char* fg[16] = {"0;30", "1;34", "1;32", "1;36", "0;31", "1;35", "1;36", "0;37",
                          "1;38", "1;39", "1;32", "1;3;", "1;3<", "1;3=", "1;33", "1;37"};
    const char* bg[16] = {"0", "4", "2", "6", "1", "5", "6", "0", "8", "9", "2", ";", "<", "=", "3", "7"};
    for (int v = 0; v < 16; ++v) {
        // 255 is no colour of the loop, so every v counts as a change of foreground, 0 included.
        // The background is already 0 and stays out of the sequence. The second half of the loop
        // swaps the two roles.
        fossil::old_for = 255, fossil::old_back = 0;
        fossil::setfarbe(static_cast<std::uint8_t>(v), 0);
        expect_sent(esc + "[" + fg[v] + "m", "foreground " + std::to_string(v));
        fossil::old_for = 0, fossil::old_back = 255;
        fossil::setfarbe(0, static_cast<std::uint8_t>(v));
        expect_sent(esc + "[4" + bg[v] + "m", "background " + std::to_string(v));
    }
    fossil::use_variant(fossil::variant::node_bridge);
    fossil::old_for = 255, fossil::old_back = 255;
    // The bridge has digits of its own for colour 7: "1;30" here, where the door sends "0;37".
    fossil::setfarbe(7, 0);
    expect_sent(esc + "[1;30;40m");
    fossil::setfarbe(15, 0);
    expect_sent(esc + "[1;37m");
    // The node bridge never initialises the unit: its colours start at 0, 0.
    fossil::old_for = fossil::old_back = 0;
    fossil::setfarbe(7, 0);
    expect_sent(esc + "[1;30m");
    // The variant belongs to the unit as a whole, so it is put back before the test ends.
    fossil::use_variant(fossil::variant::door);
}

TEST_F(fossil_line, the_carrier_test_serves_the_board_unless_it_is_at_work) {
    // The flags and the counter are static so that the hooks can be lambdas without captures and
    // the unit can hold plain pointers to the flags.
    static bool ready = false, at_work = false;
    static int calls = 0;
    fossil::board_ready = &ready;
    fossil::board_at_work = &at_work;
    fossil::board_check = [] { ++calls; };
    struct {
        bool ready, at_work;
        int calls;
    } rows[] = {{false, false, 0}, {true, true, 0}, {false, true, 0}, {true, false, 1}};
    // Only the row with the board ready and not at work may call it; at_work wins over ready.
    for (const auto& r : rows) {
        ready = r.ready, at_work = r.at_work, calls = 0;
        fossil::is_carriar();
        EXPECT_EQ(calls, r.calls) << r.ready << r.at_work;
    }
    // Every byte that goes out passes the carrier test.
    ready = true, at_work = false, calls = 0;
    fossil::writestrxy(1, 1, "ab", 14, 0);
    expect_sent(esc + "[01;01H" + esc + "[1;33;40mab");
    // One carrier test for each byte: 8 for the cursor sequence, 10 for the colour sequence and 2
    // for the text.
    EXPECT_EQ(calls, 20);
    // The board writes through this unit while it holds at_work, and is not entered again.
    fossil::board_check = [] {
        ++calls;
        at_work = true;
        fossil::writechar('!');
        at_work = false;
    };
    // writechar inside the hook makes a carrier test of its own. As at_work is set by then, that
    // test does not call the hook again; otherwise the two would call each other without end. The
    // count stays at 1 and the "!" still goes out.
    calls = 0;
    fossil::is_carriar();
    EXPECT_EQ(calls, 1);
    expect_sent("!");
    // The hook and both flags are unhooked, so carrier tests made after this one do not run this
    // test's callback.
    fossil::board_check = nullptr;
    fossil::board_ready = fossil::board_at_work = nullptr;
}

TEST_F(fossil_line, hang_up_only_after_a_caller_was_online) {
    fossil::was_carriar = false;
    fossil::hang_up();
    EXPECT_FALSE(fossil_peers::hung_up(pty.master));
    fossil::was_carriar = true;
    std::atomic<bool> seen{false};
    // hang_up returns with the line already up again, so the drop can only be seen while the call
    // runs. A second thread looks every 10 ms, up to 400 times, and is joined before its result is
    // read.
    std::thread watch([&] {
        for (int i = 0; i < 400 && !seen; ++i) {
            if (fossil_peers::hung_up(pty.master)) seen = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    fossil::hang_up();
    fossil::was_carriar = false;
    watch.join();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(fossil_peers::hung_up(pty.master));
    EXPECT_TRUE(fossil::is_carriar());
}

TEST_F(fossil_line, cursor_window_and_clear_screen) {
    // The rows run in order and share the colour state. The first writestrxy sends both colour
    // parts; cls then needs only the foreground, "1;33", because the background is already 0.
    // Local columns follow the text: "Hallo" from column 3 leaves the cursor at 3 + 5 = 8. A new
    // window puts it at the window's top row.
    struct step {
        void (*op)();
        std::string bytes;
        int column, row;  // the local cursor afterwards, absolute
    } steps[] = {
        {[] { fossil::locate(80, 25); }, esc + "[25;80H", 80, 25},
        {[] { fossil::locate(1, 1); }, esc + "[01;01H", 1, 1},
        {[] { fossil::locate(1, 5); }, esc + "[05;01H", 1, 5},
        {[] { fossil::writecharxy(7, 9, '*'); }, esc + "[09;07H*", 8, 9},
        {[] { fossil::writestrxy(3, 4, "Hallo", 10, 0); }, esc + "[04;03H" + esc + "[1;32;40mHallo", 8, 4},
        {[] { fossil::cls(); }, esc + "[1;33m" + esc + "[2J", 1, 1},
        {[] { fossil::set_window(2, 24); }, esc + "[02;24r", 1, 2},
        {[] { fossil::set_window(1, 25); }, esc + "[01;25r", 1, 1},
    };
    for (const auto& s : steps) {
        s.op();
        expect_sent(s.bytes);
        EXPECT_EQ(console::cursor_column(), s.column);
        EXPECT_EQ(console::cursor_row(), s.row);
    }
    fossil::writestrxy(3, 4, "Hallo", 10, 0);
    // Takes the bytes of this write off the line, so that the next expect_sent starts with the
    // bridge's own sequence.
    far_side();
    EXPECT_EQ(console::row_text(4).substr(0, 8), "  Hallo ");
    EXPECT_EQ(console::cell_at(3, 4).attr, 0x0A);

    // The bridge pads cursor and window numbers to three digits, the door to two.
    fossil::use_variant(fossil::variant::node_bridge);
    fossil::locate(1, 5);
    expect_sent(esc + "[005;001H");
    fossil::set_window(2, 24);
    expect_sent(esc + "[002;024r");
    fossil::use_variant(fossil::variant::door);
    fossil::set_window(1, 25);
    expect_sent(esc + "[01;25r");
}

TEST_F(fossil_line, dtr_lowered_hangs_the_far_side_up_and_raised_comes_back) {
    fossil::set_dtr(fossil::off);
    EXPECT_TRUE(fossil_peers::hung_up(pty.master));
    EXPECT_FALSE(fossil::is_carriar());
    fossil::writechar('x');
    fossil::set_dtr(fossil::on);
    EXPECT_FALSE(fossil_peers::hung_up(pty.master));
    EXPECT_TRUE(fossil::is_carriar());
    fossil::writechar('y');
    // This also proves that the 'x' written without a carrier was dropped and not held back: it
    // would arrive in front of the "y".
    expect_sent("y");
}

TEST_F(fossil_line, line_byte_reaches_the_line_settings) {
    struct row {
        std::int32_t rate;
        std::uint8_t parity, data, stop;
        speed_t speed;
        bool two_stop;
    } rows[] = {
        {2400, fossil::e, 7, 0, B2400, false},
        {9600, fossil::o, 6, 1, B9600, true},
        {300, fossil::n, 5, 0, B300, false},
        {600, fossil::n, 8, 0, B600, false},
        {1200, fossil::n, 8, 0, B1200, false},
        {4800, fossil::n, 8, 0, B4800, false},
        {38400, fossil::n, 8, 0, B38400, false},
        {300 + 65536, fossil::n, 8, 0, B300, false},      // low 16 bits
        {38400 + 65536, fossil::n, 8, 0, B19200, false},  // not 38400 as a whole
        {14400, fossil::n, 8, 0, B19200, false},
    };
    for (const auto& r : rows) {
        fossil::set_params(r.rate, r.parity, r.data, r.stop);
        // baud keeps the rate as it was given, even where the line runs at another speed. For 300
        // + 65536 it holds 65836 while the line is set to B300.
        EXPECT_EQ(fossil::baud, r.rate);
        termios t{};
        ASSERT_EQ(tcgetattr(pty.master, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), r.speed) << r.rate;
        // A pseudo-terminal always reports 8 data bits without parity, whatever it was told.
        EXPECT_EQ(bool(t.c_cflag & CSTOPB), r.two_stop) << r.rate;
    }
    // Flow control: the bits of function 0Fh, each on its own and all together.
    struct flow_row {
        std::uint8_t mask;
        bool ixon, crtscts, ixoff;
    } flows[] = {
        {fossil::xon_t, true, false, false}, {fossil::cts, false, true, false},
        {fossil::xon_r, false, false, true}, {fossil::xon_t | fossil::cts | fossil::xon_r, true, true, true},
        {fossil::none, false, false, false},
    };
    // Each mask replaces the one before. After xon_t, the cts row must find IXON cleared again,
    // and the last row clears all three.
    for (const auto& f : flows) {
        fossil::set_flow(f.mask);
        termios t{};
        ASSERT_EQ(tcgetattr(pty.master, &t), 0);
        EXPECT_EQ(bool(t.c_iflag & IXON), f.ixon) << int(f.mask);
        EXPECT_EQ(bool(t.c_cflag & CRTSCTS), f.crtscts) << int(f.mask);
        EXPECT_EQ(bool(t.c_iflag & IXOFF), f.ixoff) << int(f.mask);
    }
}

TEST_F(fossil_line, escape_alone_or_as_the_start_of_a_sequence) {
    write_str(pty.master, "a");
    EXPECT_EQ(fossil::get_key(), 'a');
    write_str(pty.master, "\x1b");
    EXPECT_EQ(fossil::get_key(), 27);
    write_str(pty.master, "\x1b[A");
    // ESC with "[" behind it is reported as 0, and the "[" stays in line for the next get_key. A
    // lone ESC gives 27, but only after a pause in which nothing followed.
    EXPECT_EQ(fossil::get_key(), 0);
    EXPECT_EQ(fossil::get_key(), '[');
    EXPECT_EQ(fossil::get_key(), 'A');
    // The "[" of a sequence may come a little after its ESC.
    write_str(pty.master, "\x1b");
    // get_key blocks this thread while it waits for what follows the ESC, so the "[" has to come
    // from another one. Its 30 ms lie within the pause, which line_pair_test measures as 100 ms.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        write_str(pty.master, "[");
    });
    EXPECT_EQ(fossil::get_key(), 0);
    late.join();
    EXPECT_EQ(fossil::get_key(), '[');
    EXPECT_FALSE(fossil::key_avail());
}

TEST_F(fossil_line, wait_key_ends_on_a_waiting_key_and_takes_them_all) {
    write_str(pty.master, "abc");
    // Keys written to the master would come back here if the terminal side echoed them. The read
    // also gives the three bytes time to arrive before wait_key starts.
    EXPECT_TRUE(read_quiet(pty.master, 50).empty());
    auto start = std::chrono::steady_clock::now();
    fossil::wait_key(5);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3));
    // One key is enough to end the wait, yet all three are gone afterwards.
    EXPECT_FALSE(fossil::char_avail());
    // With nothing waiting it waits its time.
    start = std::chrono::steady_clock::now();
    fossil::wait_key(2);
    // The bound is far below the 2 s asked for; it only tells a real wait from an immediate
    // return.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(fossil_line_without_carrier, the_screen_goes_on_and_only_raw_bytes_reach_the_line) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    setenv("ORBIT_COM7", ("fd " + std::to_string(sv[0])).c_str(), 1);
    fossil::set_port(7);
    ASSERT_TRUE(fossil::check_driver(7));
    fossil::old_for = fossil::old_back = 255;
    ASSERT_TRUE(fossil::is_carriar());
    fossil::writestrxy(1, 1, "ab", 14, 0);
    EXPECT_EQ(read_count(sv[1], 20), esc + "[01;01H" + esc + "[1;33;40mab");

    // Closing just the writing half gives the door its end of input but leaves the other direction
    // open. Anything the door sent could still be read at sv[1], which is what makes the empty
    // read below mean something.
    shutdown(sv[1], SHUT_WR);  // the caller is gone; the line still carries bytes
    EXPECT_FALSE(fossil::is_carriar());
    fossil::writestrxy(1, 2, "cd", 15, 1);
    fossil::cls();
    // cls wiped the first "cd", so the row checked below comes from this write. Its attribute is 1
    // * 16 + 15 = 0x1F.
    fossil::writestrxy(1, 2, "cd", 15, 1);
    EXPECT_EQ(read_quiet(sv[1], 200), "");
    EXPECT_EQ(console::row_text(2).substr(0, 3), "cd ");
    EXPECT_EQ(console::cell_at(1, 2).attr, 0x1F);
    // The modem strings skip the carrier test, so they reach a line that has no caller.
    fossil::send_init();
    EXPECT_EQ(read_quiet(sv[1], 200), "ats0=1\r");
    fossil::send_finish();
    EXPECT_EQ(read_quiet(sv[1], 200), "ats0=0\r");
    ::close(sv[1]);
}

// The unit's state has one home: the reset puts every field back as a program starts.
TEST(fossil_unit_state, the_reset_gives_the_start_values) {
    static const bool flag = true;
    // Each field set here gets a value other than its start value, so a reset that missed one
    // would show below. Colours start at 0, not at the 255 that forces a full colour sequence.
    fossil::use_variant(fossil::variant::node_bridge);
    fossil::comport = 3;
    fossil::old_for = fossil::old_back = 255;
    fossil::was_carriar = true;
    fossil::init_string = "atz\r";
    fossil::board_ready = &flag;
    fossil::exitproc = [] {};
    fossil::reset();
    EXPECT_EQ(fossil::active, fossil::variant::door);
    EXPECT_EQ(fossil::comport, 0);
    EXPECT_EQ(fossil::old_for, 0);
    EXPECT_EQ(fossil::old_back, 0);
    EXPECT_FALSE(fossil::was_carriar);
    EXPECT_EQ(fossil::init_string, "ats0=1\r");
    EXPECT_EQ(fossil::finish_string, "ats0=0\r");
    EXPECT_EQ(fossil::board_ready, nullptr);
    EXPECT_EQ(fossil::exitproc, nullptr);
    // The names stand for the fields of the one state.
    EXPECT_EQ(&fossil::comport, &fossil::state.comport);
}

}  // namespace

namespace {

// One status call tells whether a byte waits for a caller who is there; the byte is then taken
// without another, in the order the caller typed.
TEST_F(fossil_line, char_ready_and_take_char_read_the_caller_byte_by_byte) {
    EXPECT_FALSE(fossil::char_ready());
    write_str(pty.master, "xy");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The bytes may take a moment to cross the pseudo-terminal. The loop sleeps in the driver's
    // wait between looks and gives up after 10 s, so a lost byte fails the test instead of hanging
    // it.
    while (!fossil::char_ready() && std::chrono::steady_clock::now() < until)
        fossil_driver::wait({{fossil::comport}, false, {}}, 200);
    ASSERT_TRUE(fossil::char_ready());
    EXPECT_EQ(fossil::take_char(), 'x');
    EXPECT_TRUE(fossil::char_ready()) << "the second byte came with the first";
    EXPECT_EQ(fossil::take_char(), 'y');
    // char_ready is also false when the carrier is missing, so char_avail is asked as well to show
    // that no byte is left.
    EXPECT_FALSE(fossil::char_ready());
    EXPECT_FALSE(fossil::char_avail()) << "both bytes taken";
}

}  // namespace
