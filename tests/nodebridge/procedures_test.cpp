// The node bridge's procedures in this process, against a real kernel: which port gets which bytes, in what order.
#include <gtest/gtest.h>

#include <cstdlib>

#include "nodebridge/bridge.hpp"
#include "platform/console/console.hpp"
#include "tests/nodebridge/boxes.hpp"
#include "units/c_fos/c_fos.hpp"
#include "units/multi/multi.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

using namespace bridge_testing;
using testing_support::temp_dir;

// Every byte handed to the driver for sending, with its port.
std::vector<std::pair<int, std::uint8_t>> sent;
void recording(fossil_driver::regs& r) {
    if (r.ah() == 0x01) sent.emplace_back(static_cast<std::int16_t>(r.dx), r.al());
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
    c_fos::driver = fossil_driver::int14;

    const auto& slot = multi::board()->nodebridge;
    EXPECT_EQ(formats::load_typ(slot.typ), formats::t_nix);
    std::vector<std::uint8_t> frame(formats::bytes_of(slot), formats::bytes_of(slot) + 581);
    frame[0] = formats::t_mes;
    frame.push_back(0);
    ASSERT_EQ(sent.size(), 2 * frame.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].first, i < frame.size() ? 20 : 21) << i;
        EXPECT_EQ(sent[i].second, frame[i % frame.size()]) << i;
    }
    ASSERT_TRUE(p20.read_bytes(582));
    ASSERT_TRUE(p21.read_bytes(582));
    EXPECT_TRUE(p20.got == frame);

    // Nothing waits now: nothing goes out, and the free slot is left as it is.
    sent.clear();
    c_fos::driver = recording;
    EXPECT_FALSE(nodebridge::check_for_send_requiered());
    EXPECT_FALSE(nodebridge::handle_link());
    c_fos::driver = fossil_driver::int14;
    EXPECT_TRUE(sent.empty());
    memory::release();
}

}  // namespace
