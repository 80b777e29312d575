// splitchat copies stopped for a long time and killed over and over, at real terminals: slow by nature.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/splitchat/callers.hpp"

namespace {

// A copy stopped for 40 seconds (longer than any sender waits for a receiver that takes
// nothing) and continued rejoins: text flows both ways again. What its partner typed meanwhile
// is kept and shown at once on its own screen, and reaches the stopped one once it goes on.
TEST_F(four_callers, a_stopped_and_continued_copy_rejoins) {
    for (int n = 1; n <= 2; ++n) {
        join(n);
        expect_screens(screens(n), [&](const std::string& s, const std::vector<std::string>& rows) {
            return layout_problem(s, rows, n);
        });
    }
    const pid_t second = tmux.program(local(2));
    ASSERT_GT(second, 0);
    ASSERT_EQ(kill(second, SIGSTOP), 0);
    std::string paste;
    for (int i = 0; i < 150; ++i) paste += "Zeile " + std::to_string(i) + std::string(64, '.') + "\r";
    tmux.type(caller(1), paste + "waehrend");
    tmux.key(caller(1), "Enter");
    tmux.type(caller(1), "danach");
    expect_screens(
        {caller(1), local(1)},
        [&](const std::string&, const std::vector<std::string>& rows) {
            if (row_of(rows, "waehrend") != 10) return std::string("waehrend not in row 10");
            return row_of(rows, "danach") == 11 ? std::string() : std::string("danach not in row 11");
        },
        30000);
    std::this_thread::sleep_for(std::chrono::seconds(40));
    ASSERT_EQ(kill(second, SIGCONT), 0);
    expect_screens(
        {caller(2), local(2)},
        [&](const std::string&, const std::vector<std::string>& rows) {
            if (row_of(rows, "waehrend") != 10) return std::string("waehrend not in row 10");
            return row_of(rows, "danach") == 11 ? std::string() : std::string("danach not in row 11");
        },
        30000);
    tmux.type(caller(2), "zurueck");
    expect_screens(screens(2), [&](const std::string& s, const std::vector<std::string>& rows) {
        if (row_of(rows, "zurueck") != 13) return std::string("zurueck not in row 13");
        return layout_problem(s, rows, 2);
    });
    for (int l = 1; l <= 2; ++l) tmux.key(caller(l), "C-x");
    for (int l = 1; l <= 2; ++l) EXPECT_EQ(exit_code_of(l), "0\n");
}

}  // namespace
