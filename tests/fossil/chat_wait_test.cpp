// The chat's wait: which file systems keep other machines' writes from inotify, so that a copy
// whose swap file lies there looks at it by the clock instead.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "formats/swap.hpp"
#include "platform/console/console.hpp"
#include "platform/fossil/fossil_driver.hpp"
#include "tests/fossil/preamble.hpp"
#include "tests/support/test_support.hpp"
#include "units/chat/chat.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

TEST(chat_wait, network_cluster_and_fuse_file_systems_get_the_timed_look) {
    struct fs_case {
        const char* name;
        unsigned long f_type;
        bool timed;
    };
    const fs_case cases[] = {
        {"nfs", 0x6969UL, true},        {"smb", 0x517BUL, true},          {"cifs", 0xFF534D42UL, true},
        {"smb2", 0xFE534D42UL, true},   {"fuse", 0x65735546UL, true},     {"9p", 0x01021997UL, true},
        {"ceph", 0x00C36400UL, true},   {"gfs2", 0x01161970UL, true},     {"ocfs2", 0x7461636FUL, true},
        {"ext4", 0xEF53UL, false},      {"tmpfs", 0x01021994UL, false},   {"xfs", 0x58465342UL, false},
        {"btrfs", 0x9123683EUL, false}, {"overlay", 0x794C7630UL, false},
    };
    for (const auto& c : cases) EXPECT_EQ(chat::changes_stay_local(c.f_type), c.timed) << c.name;
}

}  // namespace

namespace {

using namespace fossil_test::preamble;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// On a local disk the wait sleeps until the swap file is written or a descriptor of the chat's
// fires, however long that takes; it is not a timed look.
TEST(chat_wait, sleeps_until_the_swap_file_changes_or_a_descriptor_fires) {
    ASSERT_TRUE(detached);
    unsetenv("ORBIT_COM1");
    unsetenv("ORBIT_SWAP_WATCH");
    test_support::temp_dir dir;
    const std::string file = (dir / "ch_swap.krl").string();
    test_support::write_bytes(file, std::vector<std::uint8_t>(formats::swap_file_size, 0));
    my_dos::start_up(my_dos::version::splitchat);
    chat::own_line = 1;
    ASSERT_TRUE(chat::open_swap(file));
    chat::start_watch();
    ASSERT_TRUE(chat::watching_changes());

    // Nothing happens: the whole time passes, not a 20 ms look.
    auto t0 = std::chrono::steady_clock::now();
    chat::wait_for_change(400, true);
    EXPECT_GE(seconds_since(t0), 0.39);

    // Another copy writes the file while the wait has no limit.
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        const char b = 4;
        (void)!::pwrite(fd, &b, 1, 0);
        ::close(fd);
    });
    t0 = std::chrono::steady_clock::now();
    chat::wait_for_change(-1, true);
    writer.join();
    EXPECT_LT(seconds_since(t0), 20.0);

    // An eventfd that a thread of the chat's signals.
    const int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    chat::wake_on(ev);
    std::thread signaller([&] {
        std::this_thread::sleep_for(100ms);
        const std::uint64_t one = 1;
        (void)!::write(ev, &one, sizeof one);
    });
    t0 = std::chrono::steady_clock::now();
    chat::wait_for_change(-1, true);
    signaller.join();
    EXPECT_LT(seconds_since(t0), 20.0);
    chat::stop_waking_on(ev);
    ::close(ev);
    // No line was opened: the wait took none, and said nothing about one.
    EXPECT_FALSE(fossil_driver::is_open(0));
}

// With the timed look asked for, the wait is 20 ms at most whatever the limit.
TEST(chat_wait, the_timed_look_where_changes_are_not_reported) {
    ASSERT_TRUE(detached);
    unsetenv("ORBIT_COM1");
    setenv("ORBIT_SWAP_WATCH", "poll", 1);
    test_support::temp_dir dir;
    const std::string file = (dir / "ch_swap.krl").string();
    test_support::write_bytes(file, std::vector<std::uint8_t>(formats::swap_file_size, 0));
    my_dos::start_up(my_dos::version::splitchat);
    chat::own_line = 1;
    ASSERT_TRUE(chat::open_swap(file));
    chat::start_watch();
    EXPECT_FALSE(chat::watching_changes());
    const auto t0 = std::chrono::steady_clock::now();
    chat::wait_for_change(-1, true);
    EXPECT_LT(seconds_since(t0), 10.0);
}

}  // namespace
