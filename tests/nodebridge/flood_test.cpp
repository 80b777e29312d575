// A flood of messages for one busy line (a remote box that sends faster than the user reads):
// the bridge keeps a bounded number of them waiting, delivers those in the order they came as
// the line takes each one, and drops the rest instead of growing without end. The frames come
// on a port that is a queue in memory, served by a stand-in at the port layer's driver entry.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "formats/board.hpp"
#include "formats/frame.hpp"
#include "nodebridge/bridge.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "platform/memory/memory.hpp"
#include "tests/support/test_support.hpp"
#include "units/c_fos/c_fos.hpp"
#include "units/multi/multi.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

std::deque<std::uint8_t> arriving;  // what the far box sends on port 0
std::string sent;                   // what the bridge sends there

void queue_driver(fossil_driver::regs& r) {
    if (r.dx != 0) return;
    switch (r.ah()) {
    case 0x01:
        sent += static_cast<char>(r.al());
        r.ax = 0x6088;
        break;
    case 0x0B:
        sent += static_cast<char>(r.al());
        r.ax = 1;
        break;
    case 0x02:
        r.ax = arriving.empty() ? 0x8000 : arriving.front();
        if (!arriving.empty()) arriving.pop_front();
        break;
    case 0x03: r.ax = static_cast<std::uint16_t>(((0x60 | (arriving.empty() ? 0 : 1)) << 8) | 0x88); break;
    default: break;
    }
}

class bridge_flood : public ::testing::Test {
protected:
    void SetUp() override {
        my_dos::start_up(my_dos::version::nodebridge);
        multi::start_up(multi::version::older);
        ASSERT_EQ(memory::create((dir / "memory").string()), memory::result::ok);
        multi::multitasker = memory::make_far(0x2E4A, 0x0006);
        board = multi::board();
        ASSERT_NE(board, nullptr);
        std::memset(board, 0, sizeof *board);
        c_fos::driver = queue_driver;
        nodebridge::ports = 1;
        nodebridge::port[1] = 0;
        nodebridge::this_box = nodebridge::default_box;
        wait_clock::use_manual(1000);
    }
    void TearDown() override {
        c_fos::reset();
        wait_clock::use_real();
        memory::release();
    }
    void frame_for_hans(const std::string& text) {
        formats::frame_typ f{};
        f.slot.typ = formats::t_mes;
        f.slot.suser = "orbit@Eva";
        f.slot.euser = "fern@Hans";
        f.slot.data = text;
        const auto* b = formats::bytes_of(f);
        arriving.insert(arriving.end(), b, b + sizeof f);
    }
    test_support::temp_dir dir;
    formats::older::message_typ* board = nullptr;
};

TEST_F(bridge_flood, a_busy_line_gets_a_bounded_queue_in_order_and_the_rest_is_dropped) {
    formats::older::mess_typ& hans = board->inside[1];
    hans.state = formats::s_online;
    hans.real_syno = "Hans";
    hans.typ = formats::t_mes;  // an unread message: the slot is busy
    hans.data = "schon da";
    constexpr int flood = 100;
    for (int i = 0; i < flood; ++i) frame_for_hans(std::to_string(i));
    for (int pass = 0; pass < 10 * flood && !arriving.empty(); ++pass) nodebridge::handle_link();
    ASSERT_TRUE(arriving.empty()) << "the bridge stopped taking frames";
    EXPECT_EQ(hans.data.str(), "schon da") << "a busy slot was written";
    EXPECT_EQ(sent, "") << "a frame for this box went out again";

    // The user reads one message after the other; no waiting time passes meanwhile.
    std::vector<std::string> delivered;
    for (int i = 0; i < 2 * flood; ++i) {
        formats::store_typ(hans.typ, formats::t_nix);
        nodebridge::handle_link();
        if (formats::load_typ(hans.typ) == formats::t_nix) break;
        delivered.push_back(hans.data.str());
    }
    ASSERT_FALSE(delivered.empty());
    ASSERT_LT(delivered.size(), static_cast<std::size_t>(flood)) << "nothing was dropped: the queue has no bound";
    for (std::size_t i = 0; i < delivered.size(); ++i)
        EXPECT_EQ(delivered[i], std::to_string(i)) << "message " << i << " out of order";
    EXPECT_GE(delivered.size(), 8u) << "the queue is too short to ride out a burst";
    EXPECT_GT(nodebridge::quiet_ms(), 0) << "something still waits";
}

}  // namespace
