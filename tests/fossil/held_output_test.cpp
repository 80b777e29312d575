// The terminal layer holding output back for a caller who takes nothing: a real pseudo-terminal
// whose far side stops reading, the exact bytes once it reads again.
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

using namespace std::chrono_literals;

class fossil_held : public fossil_test::door_line {
protected:
    void SetUp() override {
        door_line::SetUp();
        if (HasFatalFailure()) return;
        fossil::hold_back_output(true);
    }
    void TearDown() override {
        fossil::purge_out();
        fossil::hold_back_output(false);
        door_line::TearDown();
    }

    // Far more than the transmit ring and the terminal's buffers hold together.
    static std::string screenful() {
        std::string s;
        for (int n = 0; s.size() < 1024 * 1024; ++n) s += "Zeile " + std::to_string(n) + "\r\n";
        return s;
    }

    // Sends s while the far side reads nothing; false when sending did not come back.
    bool send_unread(const std::string& s) {
        std::atomic<bool> done{false};
        std::thread sender([&] {
            for (char c : s) fossil::send(c);
            done = true;
        });
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        const bool came_back = done;
        // A sender that waits for the line is let go by reading, so that the test ends.
        while (!done) fossil_peers::read_quiet(pty.master, 50);
        sender.join();
        return came_back;
    }
};

// Nothing waits for the caller, and once the caller reads they get every byte in order.
TEST_F(fossil_held, a_caller_who_reads_nothing_keeps_nobody_waiting_and_then_gets_it_all) {
    const std::string text = screenful();
    ASSERT_TRUE(send_unread(text)) << "sending waited for a caller who reads nothing";
    EXPECT_TRUE(fossil::output_held());
    EXPECT_FALSE(fossil::pass_held()) << "a line that takes nothing took it all";
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (got.size() < text.size() && std::chrono::steady_clock::now() < end) {
        fossil::pass_held();
        got += fossil_peers::read_quiet(pty.master, 5);
    }
    EXPECT_TRUE(fossil::pass_held());
    EXPECT_FALSE(fossil::output_held());
    ASSERT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text) << "the bytes came out of order";
}

// A caller gone while output was held for them takes nothing more: it is dropped, not waited for.
TEST_F(fossil_held, what_was_held_for_a_caller_who_has_gone_is_dropped) {
    ASSERT_TRUE(send_unread(screenful()));
    ASSERT_TRUE(fossil::output_held());
    pty.close_master();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (fossil::is_carriar() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(fossil::is_carriar());
    EXPECT_TRUE(fossil::pass_held());
    EXPECT_FALSE(fossil::output_held());
}

}  // namespace
