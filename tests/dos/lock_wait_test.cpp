// How a waiting opener waits. Where the file system can, it sleeps in the kernel, in a waiting
// lock call on the byte that kept it out, so it wakes as the holder closes and uses no processor
// time meanwhile; where there is no lock to sleep on it looks again, at first quickly, then less
// and less often. Both kinds of wait end in a good open, so only how it waits tells them apart:
// the kernel's list of blocked lock requests, and the spacing of the tries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dos/dos.hpp"
#include "tests/dos/holder.hpp"
#include "tests/support/test_support.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using test_support::temp_dir;

// Whether some process waits in a blocking lock call on this file (a "->" line of /proc/locks).
bool someone_sleeps_on(const struct stat& st) {
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" -> ") != std::string::npos && line.find(id) != std::string::npos) return true;
    return false;
}

TEST(dos_lock_wait, a_waiting_open_sleeps_in_the_kernel_until_the_holder_closes) {
    if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to look at";
    struct {
        unsigned held_mode, waiter_mode;
        const char* what;
    } cases[] = {
        {0x12, 0x12, "read/write, deny all, against the same"},
        {0x20, 0x11, "read, deny write, against write, deny all"},
        {0x02, 0x42, "compatibility mode against a sharing mode"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        const std::string p = dir.str() + "/info.dat";
        test_support::write_text(p, "precious");
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        holder first(p, c.held_mode);
        ASSERT_EQ(first.result(), 0) << c.what;
        holder waiter(p, c.waiter_mode, "layer");
        const bool slept = test_support::wait_until([&] { return someone_sleeps_on(st) || waiter.answers_within(0); },
                                                    20000) &&
                           someone_sleeps_on(st);
        EXPECT_TRUE(slept) << c.what << ": the waiter never slept in a waiting lock call on the file";
        if (!slept) {
            first.release();  // a waiter that only polls gets in too, so the other cases say no more
            break;
        }
        EXPECT_FALSE(waiter.answers_within(0)) << c.what << ": got in while the file was held";
        first.release();
        ASSERT_TRUE(waiter.answers_within(20000)) << c.what << ": still waiting after the close";
        EXPECT_EQ(waiter.result(), 0) << c.what;
        EXPECT_EQ(test_support::read_text(p), "Wrecious") << c.what;
    }
}

// No lock to wait on (no conflict noted by an open: a call that only reports "held"): the tries
// follow one another quickly at first and then further and further apart, so a long wait costs
// few tries. The sleeps can only last longer than asked, never shorter, so the lower bounds hold
// on any machine.
TEST(dos_lock_wait, without_a_lock_to_sleep_on_the_tries_back_off) {
    std::vector<clock_type::time_point> tries;
    const dos::status s = dos::retry_while_held([&]() -> dos::status {
        tries.push_back(clock_type::now());
        if (tries.size() < 31) return {dos::access_denied, true};
        return {};
    });
    EXPECT_TRUE(s.good());
    ASSERT_EQ(tries.size(), 31u);
    auto gap = [&](std::size_t i) {
        return std::chrono::duration_cast<std::chrono::microseconds>(tries[i + 1] - tries[i]);
    };
    // Each pause at least a millisecond: no try follows another at once.
    for (std::size_t i = 0; i + 1 < tries.size(); ++i)
        EXPECT_GE(gap(i), std::chrono::microseconds(1000)) << "pause after try " << i;
    // Later pauses longer: from the 20th try on, a look at most every 20 ms.
    for (std::size_t i = 20; i + 1 < tries.size(); ++i)
        EXPECT_GE(gap(i), std::chrono::microseconds(20000)) << "pause after try " << i;
    EXPECT_GE(tries.back() - tries.front(), std::chrono::milliseconds(350));
}

}  // namespace
