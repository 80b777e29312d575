// A caller who pastes a long text and reads nothing meanwhile: real copies on real lines.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fossil/peers.hpp"
#include "tests/splitchat/callers.hpp"
#include "tests/support/test_support.hpp"

namespace {

// What a caller's screen reads as text: the stream without its escape sequences (cursor moves,
// colours, scrolling region, index).
std::string text_of(const std::string& stream) { return test_support::without_sequences(stream); }

std::string paste_of(int chars) {
    std::string s;
    for (int n = 0; static_cast<int>(s.size()) < chars; ++n) {
        char word[16];
        std::snprintf(word, sizeof word, "p%05d ", n);
        s += word;
    }
    return s;
}

// Caller 2 pastes far more than the line and its buffers hold and reads nothing of their own
// screen meanwhile. Their copy must go on taking the paste: caller 1 sees all of it, in order,
// while caller 2 has still read nothing; and caller 2's own screen catches up once they read.
TEST(splitchat_paste, a_caller_who_pastes_and_reads_nothing_holds_up_nobody) {
    test_support::temp_dir dir;
    make_swap(dir);
    fossil_peers::pty_pair one, two;
    fossil_peers::child_guard first(fossil_peers::spawn(bin_path("splitchat"),
                                                        {"1", "0", dir.str() + "/", "1", "24", "Hans"},
                                                        {{"ORBIT_COM1", "serial " + one.slave}}));
    fossil_peers::child_guard second(fossil_peers::spawn(bin_path("splitchat"),
                                                         {"2", "0", dir.str() + "/", "2", "24", "Erika"},
                                                         {{"ORBIT_COM2", "serial " + two.slave}}));
    // Both copies show both participants: the chat is up.
    std::string seen_by_one = fossil_peers::read_until(one.master, "Erika", 30000);
    ASSERT_NE(seen_by_one.find("Erika"), std::string::npos);
    std::string seen_by_two = fossil_peers::read_until(two.master, "Hans", 30000);
    ASSERT_NE(seen_by_two.find("Hans"), std::string::npos);

    const std::string typed = paste_of(100000) + " ENDE";
    std::atomic<bool> written{false};
    std::thread paster([&] {
        try {
            fossil_peers::write_str(two.master, typed);
            written = true;
        } catch (const std::exception&) {
            // The line was closed under a writer that the copy never let go.
        }
    });
    const std::string more = fossil_peers::read_until(
        one.master, [&](const std::string& s) { return text_of(seen_by_one + s).find(typed) != std::string::npos; },
        120000);
    seen_by_one += more;
    EXPECT_NE(text_of(seen_by_one).find(typed), std::string::npos)
        << "caller 1 saw " << text_of(more).size() << " characters of the paste's window";
    // Caller 2 reads now: their screen shows the whole paste, which lets the writer go too.
    std::string rest_of_two = fossil_peers::read_until(
        two.master, [&](const std::string& s) { return text_of(s).find(typed) != std::string::npos; }, 120000);
    const bool caught_up = text_of(rest_of_two).find(typed) != std::string::npos;
    if (!caught_up) two.close_master();
    paster.join();
    EXPECT_TRUE(caught_up) << "caller 2's own echo never caught up";
    EXPECT_TRUE(written);
    fossil_peers::write_str(one.master, "\x18");
    fossil_peers::write_str(two.master, "\x18");
    EXPECT_EQ(first.finish(60000), 0);
    EXPECT_EQ(second.finish(60000), 0);
}

}  // namespace
