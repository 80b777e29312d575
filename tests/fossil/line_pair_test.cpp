// The terminal layer and the driver over the in-process line: the exact bytes both ways without
// a peer process, the carrier going and coming, and a port served again after it was released.
#include <gtest/gtest.h>

#include "platform/wait_clock/wait_clock.hpp"
#include "platform/console/console.hpp"
#include "platform/fossil/fossil_driver.hpp"
#include "tests/fossil/line_pair.hpp"
#include "units/fossil/fossil.hpp"

namespace {

const bool detached = [] {
    console::detach_from_stdio();
    return true;
}();

const std::string esc = "\x1b";

void open_unit(int com) {
    fossil::use_variant(fossil::variant::door);
    fossil::set_port(static_cast<std::uint16_t>(com));
    ASSERT_TRUE(fossil::check_driver(static_cast<std::uint16_t>(com)));
    fossil::old_for = fossil::old_back = 255;
    console::window(1, 1, 80, 25);
}

TEST(fossil_line_pair, a_door_talks_to_its_caller_in_process) {
    ASSERT_TRUE(detached);
    fossil_test::line_pair line(9);
    open_unit(9);
    EXPECT_TRUE(fossil::is_carriar());
    fossil::writestrxy(3, 4, "Hallo", 14, 0);
    EXPECT_EQ(line.sent(), esc + "[04;03H" + esc + "[1;33;40mHallo");
    EXPECT_EQ(line.sent(), "");
    EXPECT_EQ(console::row_text(4).substr(0, 7), "  Hallo");

    EXPECT_FALSE(fossil::key_avail());
    line.type("j\r");
    EXPECT_TRUE(fossil::key_avail());
    EXPECT_EQ(fossil::get_key(), 'j');
    EXPECT_EQ(fossil::get_key(), '\r');
    EXPECT_FALSE(fossil::key_avail());

    // A caller online who goes away sends the door back to its restart point.
    line.type("x");
    std::int16_t v = my_dos::set_jump(fossil::yeah_lets_start, [&] {
        fossil::was_carriar = true;
        EXPECT_EQ(fossil::get_key(), 'x');
        line.hang_up();
        for (;;) fossil::get_key();
    });
    fossil::was_carriar = false;
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(fossil::is_carriar());
    fossil::writechar('y');  // no carrier: nothing goes out
    fossil::send_str("ats0=0\r");
    EXPECT_EQ(line.sent(), "ats0=0\r");
    EXPECT_FALSE(line.door_hung_up());
    fossil::set_dtr(fossil::off);
    EXPECT_TRUE(line.door_hung_up());
}

TEST(fossil_line_pair, the_same_port_serves_the_next_pair_and_its_words) {
    ASSERT_TRUE(detached);
    for (int round = 0; round < 3; ++round) {
        fossil_test::line_pair line(10, round == 2 ? "telnet" : "");
        open_unit(10);
        if (round == 2) {
            EXPECT_EQ(line.sent(), "\xFF\xFB\x01\xFF\xFB\x03");
        }
        const std::string mark = std::string("r").append(std::to_string(round));
        fossil::send_str(mark + "\xFF");
        EXPECT_EQ(line.sent(), mark + (round == 2 ? "\xFF\xFF" : "\xFF"));
        line.type(round == 2 ? std::string("a\xFF\xFD\x01"
                                           "b",
                                           5)
                             : std::string("ab"));
        EXPECT_EQ(fossil::getc(), 'a');
        EXPECT_EQ(fossil::getc(), 'b');
    }
}

TEST(fossil_line_pair, driver_calls_see_the_pair_as_a_connected_line) {
    fossil_test::line_pair line(11);
    fossil_driver::regs r{};
    r.set_ah(0x04);
    r.dx = 10;
    fossil_driver::int14(r);
    ASSERT_EQ(r.ax, fossil_driver::signature);
    auto status = [] {
        fossil_driver::regs s{};
        s.set_ah(0x03);
        s.dx = 10;
        fossil_driver::int14(s);
        return s;
    };
    EXPECT_EQ(status().al() & 0x80, 0x80);
    EXPECT_EQ(status().ah() & 0x01, 0);
    line.type("k");
    EXPECT_EQ(status().ah() & 0x01, 0x01);
    line.hang_up();
    // The last key still waits; the carrier is gone.
    EXPECT_EQ(status().al() & 0x80, 0);
    EXPECT_EQ(status().ah() & 0x01, 0x01);
}

// On a clock the test holds, the terminal layer's waits take their time on that clock and none
// for real, and a caller's key can be typed at a moment of the test's choosing.
TEST(fossil_line_pair, the_waits_run_on_the_tests_clock) {
    ASSERT_TRUE(detached);
    fossil_test::line_pair line(15);
    wait_clock::use_manual();
    fossil::init_fossil(15);  // DTR raised twice, one second apart
    EXPECT_EQ(wait_clock::now_ms(), 2000);
    EXPECT_EQ(line.sent(), "ats0=1\r");

    fossil::wait_sec(3);
    EXPECT_EQ(wait_clock::now_ms(), 5000);

    // A key typed 1.5 s into a wait of 10 s ends it then, and is taken.
    wait_clock::at_ms(6500, [&] { line.type("q"); });
    fossil::wait_key(10);
    EXPECT_GE(wait_clock::now_ms(), 6500);
    EXPECT_LT(wait_clock::now_ms(), 6600);
    EXPECT_FALSE(fossil::key_avail());

    // ESC alone: the pause that tells it from a key's sequence is on the clock too.
    line.type("\x1b");
    const std::int64_t before = wait_clock::now_ms();
    EXPECT_EQ(fossil::get_key(), 27);
    EXPECT_EQ(wait_clock::now_ms() - before, 100);
    // A get_key that waits: the key comes when the test says.
    wait_clock::at_ms(wait_clock::now_ms() + 30000, [&] { line.type("z"); });
    EXPECT_EQ(fossil::get_key(), 'z');

    // The line is given back on the same clock: DTR lowered hangs the pair up.
    fossil::run_exit_procedures();
    wait_clock::use_real();
    EXPECT_TRUE(line.door_hung_up());
    EXPECT_EQ(line.sent(), "");
}

}  // namespace
