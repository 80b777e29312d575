// The units' clock: sleeps that pass in no time on a held clock, actions at their times in
// order, and real sleeps when the clock is given back.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/wait_clock/wait_clock.hpp"
#include "tests/support/test_support.hpp"

namespace {

TEST(wait_clock, a_held_clock_moves_only_by_sleeps_and_advances) {
    wait_clock::use_manual(1000);
    EXPECT_TRUE(wait_clock::is_manual());
    EXPECT_EQ(wait_clock::now_ms(), 1000);
    const auto real_start = std::chrono::steady_clock::now();
    wait_clock::sleep_ms(60000);
    EXPECT_EQ(wait_clock::now_ms(), 61000);
    wait_clock::advance_ms(500);
    EXPECT_EQ(wait_clock::now_ms(), 61500);
    wait_clock::advance_ms(-5);  // never back
    EXPECT_EQ(wait_clock::now_ms(), 61500);
    // Short pauses add up: four of 300 µs are one millisecond and 200 µs towards the next.
    for (int i = 0; i < 4; ++i) wait_clock::sleep_us(300);
    EXPECT_EQ(wait_clock::now_ms(), 61501);
    wait_clock::sleep_us(2800);
    EXPECT_EQ(wait_clock::now_ms(), 61504);
    // A minute passed on the clock, and hardly any time for real.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(30));
    wait_clock::use_real();
    EXPECT_FALSE(wait_clock::is_manual());
}

TEST(wait_clock, actions_run_at_their_times_in_order) {
    wait_clock::use_manual();
    std::string log;
    auto note = [&](const char* what) { log += what + std::string("@") + std::to_string(wait_clock::now_ms()) + " "; };
    wait_clock::at_ms(300, [&] { note("c"); });
    wait_clock::at_ms(100, [&] { note("a"); });
    wait_clock::at_ms(100, [&] { note("b"); });
    wait_clock::at_ms(5000, [&] { note("late"); });
    // An action that sleeps, and one that sets another inside the same sleep.
    wait_clock::at_ms(400, [&] {
        note("d");
        wait_clock::sleep_ms(50);
        note("d'");
        wait_clock::at_ms(600, [&] { note("e"); });
    });
    wait_clock::sleep_ms(1000);
    EXPECT_EQ(log, "a@100 b@100 c@300 d@400 d'@450 e@600 ");
    EXPECT_EQ(wait_clock::now_ms(), 1000);
    log.clear();
    wait_clock::advance_ms(4000);
    EXPECT_EQ(log, "late@5000 ");
    // Given back, the actions that were left are gone with the held clock.
    wait_clock::at_ms(6000, [&] { note("never"); });
    wait_clock::use_real();
    wait_clock::use_manual(7000);
    wait_clock::sleep_ms(10);
    EXPECT_EQ(log, "late@5000 ");
    wait_clock::use_real();
}

TEST(wait_clock, the_real_clock_sleeps_for_real) {
    wait_clock::use_real();
    const std::int64_t start = wait_clock::now_ms();
    const auto real_start = std::chrono::steady_clock::now();
    wait_clock::sleep_ms(120);
    EXPECT_GE(wait_clock::now_ms() - start, 120);
    EXPECT_GE(std::chrono::steady_clock::now() - real_start, std::chrono::milliseconds(120));
    const auto short_start = std::chrono::steady_clock::now();
    wait_clock::sleep_us(1500);
    EXPECT_GE(std::chrono::steady_clock::now() - short_start, std::chrono::microseconds(1500));
}

}  // namespace

namespace {

// Started with ORBIT_WAIT_CLOCK=held, a program runs on a held clock from its start: its pauses
// move the clock and take no time; without the setting they are real.
TEST(wait_clock, a_program_started_with_the_clock_held_pauses_in_no_time) {
    auto held = test_support::run_program(CLOCK_PROBE, {"600000"}, {}, {{"ORBIT_WAIT_CLOCK", "held"}});
    EXPECT_EQ(held.exit_code, 0) << held.err;
    EXPECT_EQ(held.out, "0 600000\n");

    auto real = test_support::run_program(CLOCK_PROBE, {"20"}, {}, {{"ORBIT_WAIT_CLOCK", "no"}});
    EXPECT_EQ(real.exit_code, 0) << real.err;
    long long before = 0, after = 0;
    ASSERT_EQ(std::sscanf(real.out.c_str(), "%lld %lld", &before, &after), 2) << real.out;
    EXPECT_GE(after - before, 20) << real.out;
}

// Started with ORBIT_WAIT_CLOCK=skip-pauses, a program's pauses pass in no time (a ten-minute one
// would outlast the test) and move its clock on, while its other sleeps stay real.
TEST(wait_clock, a_program_that_skips_pauses_still_sleeps_for_real) {
    const std::map<std::string, std::string> skip{{"ORBIT_WAIT_CLOCK", "skip-pauses"}};
    auto paused = test_support::run_program(CLOCK_PROBE, {"600000"}, {}, skip);
    EXPECT_EQ(paused.exit_code, 0) << paused.err;
    long long before = 0, after = 0;
    ASSERT_EQ(std::sscanf(paused.out.c_str(), "%lld %lld", &before, &after), 2) << paused.out;
    EXPECT_GE(after - before, 600000) << paused.out;

    const auto start = std::chrono::steady_clock::now();
    auto slept = test_support::run_program(CLOCK_PROBE, {"30", "sleep"}, {}, skip);
    EXPECT_EQ(slept.exit_code, 0) << slept.err;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
