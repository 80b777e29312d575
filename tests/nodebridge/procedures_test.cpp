// The node bridge's procedures in this process, against a real kernel: which port gets which bytes, in what order.
#include <gtest/gtest.h>

#include <cstdlib>

#include "nodebridge/bridge.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "platform/console/console.hpp"
#include "tests/nodebridge/boxes.hpp"
#include "tests/support/test_support.hpp"
#include "units/c_fos/c_fos.hpp"
#include "units/multi/multi.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

using namespace bridge_testing;
using test_support::temp_dir;

// Every byte handed to the driver for sending, with its port.
std::vector<std::pair<int, std::uint8_t>> sent;
void recording(fossil_driver::regs& r) {
    if (r.ah() == 0x01 || r.ah() == 0x0B) sent.emplace_back(static_cast<std::int16_t>(r.dx), r.al());
    fossil_driver::int14(r);
}

TEST(procedures_test, a_waiting_message_goes_out_whole_on_the_first_port_then_on_the_second) {
    temp_dir t;
    resident_kernel k(t.path());
    console::detach_from_stdio();
    for (int n : {20, 21})
        ::setenv(std::string("ORBIT_COM").append(std::to_string(n + 1)).c_str(),
                 std::string("pty ").append((t / std::string("p").append(std::to_string(n))).string()).c_str(), 1);
    my_dos::start_up(my_dos::version::nodebridge);
    multi::start_up(multi::version::older);
    multi::init_nodebridge(t.str(), nodebridge::m_path);
    nodebridge::ports = 2;
    nodebridge::port[1] = 20;
    nodebridge::port[2] = 21;
    ASSERT_TRUE(c_fos::driver_answers(20) && c_fos::driver_answers(21));
    line_end p20(t / "p20"), p21(t / "p21");

    ASSERT_EQ(k.command({"bridge", "fern@Otto", "fern@Eva", "Hinaus"}).exit_code, 0);
    c_fos::driver = recording;
    EXPECT_TRUE(nodebridge::check_for_send_requiered());
    c_fos::reset();

    const auto& slot = multi::board()->nodebridge;
    EXPECT_EQ(formats::load_typ(slot.typ), formats::t_nix);
    std::vector<std::uint8_t> frame(formats::bytes_of(slot), formats::bytes_of(slot) + 581);
    frame[0] = formats::t_mes;
    frame.push_back(0);
    ASSERT_EQ(sent.size(), 2 * frame.size());
    std::vector<std::uint8_t> on_20, on_21;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].first, i < frame.size() ? 20 : 21) << i;
        (i < frame.size() ? on_20 : on_21).push_back(sent[i].second);
    }
    EXPECT_TRUE(unstamped(on_20) == unstamped(frame));
    EXPECT_TRUE(on_21 == on_20);
    ASSERT_TRUE(p20.read_bytes(582));
    ASSERT_TRUE(p21.read_bytes(582));
    EXPECT_TRUE(p20.got == on_20);

    // Nothing waits now: nothing goes out, and the free slot is left as it is.
    sent.clear();
    c_fos::driver = recording;
    EXPECT_FALSE(nodebridge::check_for_send_requiered());
    EXPECT_FALSE(nodebridge::handle_link());
    c_fos::reset();
    EXPECT_TRUE(sent.empty());
    memory::release();
}

// One box in this process with one port, whose far end the test holds; the clock in the test's hand.
struct held_clock : ::testing::Test {
    temp_dir t;
    std::unique_ptr<resident_kernel> k;
    std::unique_ptr<line_end> far;

    void start(int port) {
        k = std::make_unique<resident_kernel>(t.path());
        ASSERT_EQ(k->command({"state", "2", "online", "Hans"}).exit_code, 0);
        console::detach_from_stdio();
        ::setenv(("ORBIT_COM" + std::to_string(port + 1)).c_str(), ("pty " + (t / "far").string()).c_str(), 1);
        my_dos::start_up(my_dos::version::nodebridge);
        multi::start_up(multi::version::older);
        multi::init_nodebridge(t.str(), nodebridge::m_path);
        nodebridge::ports = 1;
        nodebridge::port[1] = static_cast<std::int16_t>(port);
        ASSERT_TRUE(c_fos::driver_answers(static_cast<std::int16_t>(port)));
        far = std::make_unique<line_end>(t / "far");
        wait_clock::use_manual();
    }
    void TearDown() override {
        wait_clock::use_real();
        memory::release();
    }
    // Passes until what the far end wrote has been read (the line itself runs in real time).
    void passes() {
        for (int i = 0; i < 20; ++i) {
            nodebridge::handle_link();
            std::this_thread::sleep_for(5ms);
        }
    }
    std::string bridge_sender() { return multi::board()->nodebridge.suser.str(); }
    formats::older::mess_typ& line2() { return multi::board()->inside[1]; }
};

TEST_F(held_clock, a_partial_frame_is_kept_for_10_seconds_without_a_byte_and_then_dropped) {
    start(22);
    auto kept = make_frame("fern@Behalten", "fern@Eva", "1");
    far->write(&kept, 300);
    passes();
    wait_clock::advance_ms(9990);
    passes();
    far->write(formats::bytes_of(kept) + 300, 282);
    passes();
    EXPECT_EQ(bridge_sender(), "fern@Behalten");

    auto lost = make_frame("fern@Verloren", "fern@Eva", "2");
    far->write(&lost, 300);
    passes();
    wait_clock::advance_ms(10000);
    passes();
    auto next = make_frame("fern@Danach", "fern@Eva", "3");
    far->write(&next, sizeof next);
    passes();
    EXPECT_EQ(bridge_sender(), "fern@Danach");
}

TEST_F(held_clock, a_message_for_a_busy_line_waits_30_seconds) {
    start(23);
    auto busy = [&](const char* text) { ASSERT_EQ(k->command({"send", "2", text}).exit_code, 0); };
    busy("Erste");
    auto in_time = make_frame("orbit@Otto", "orbit@Hans", "Rechtzeitig");
    far->write(&in_time, sizeof in_time);
    passes();
    wait_clock::advance_ms(29990);
    passes();
    formats::store_typ(line2().typ, formats::t_nix);  // the line's program takes the first
    passes();
    EXPECT_EQ(formats::load_typ(line2().typ), formats::t_mes);
    EXPECT_EQ(line2().data.str(), "Rechtzeitig");

    auto too_late = make_frame("orbit@Otto", "orbit@Hans", "Zu sp\x84t");
    far->write(&too_late, sizeof too_late);
    passes();
    wait_clock::advance_ms(30000);
    passes();
    formats::store_typ(line2().typ, formats::t_nix);
    passes();
    EXPECT_EQ(formats::load_typ(line2().typ), formats::t_nix);
    EXPECT_EQ(line2().data.str(), "Rechtzeitig");
}

// The loop's sleep ends when the next bounded wait is due, and on a held clock it lets that time
// pass at once instead of sleeping; a byte on a port ends it without the clock moving.
TEST_F(held_clock, the_sleep_between_passes_ends_when_a_wait_is_due_and_passes_held_time_at_once) {
    start(24);
    EXPECT_EQ(nodebridge::quiet_ms(), 20);
    auto t0 = wait_clock::now_ms();
    EXPECT_FALSE(nodebridge::wait_for_work());
    EXPECT_EQ(wait_clock::now_ms() - t0, 20);

    auto part = make_frame("fern@Teil", "fern@Eva", "1");
    far->write(&part, 300);
    passes();
    wait_clock::advance_ms(9995);
    EXPECT_EQ(nodebridge::quiet_ms(), 5);
    t0 = wait_clock::now_ms();
    EXPECT_FALSE(nodebridge::wait_for_work());
    EXPECT_EQ(wait_clock::now_ms() - t0, 5);
    EXPECT_EQ(nodebridge::quiet_ms(), 0);

    far->write(formats::bytes_of(part) + 300, 1);
    ASSERT_TRUE(test_support::wait_until([] { return nodebridge::wait_for_work(); }));
    EXPECT_EQ(wait_clock::now_ms() - t0, 5);
    passes();
    EXPECT_EQ(nodebridge::quiet_ms(), 20);
}

}  // namespace
