// The raw port layer on the FOSSIL stand-in: the driver calls of each operation and the bytes on a real line.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/console/console.hpp"
#include "tests/nodebridge/boxes.hpp"
#include "units/c_fos/c_fos.hpp"
#include "units/chatvars/chatvars.hpp"
#include "units/multi/multi.hpp"

namespace {

using namespace bridge_testing;
using test_support::temp_dir;

// The driver calls, as (function, port) pairs, passed on to the stand-in.
std::vector<std::pair<int, int>> calls;
void recording(fossil_driver::regs& r) {
    // Noted before the call, because the driver returns its status in the same registers and would
    // overwrite the function number.
    calls.emplace_back(r.ah(), static_cast<std::int16_t>(r.dx));
    fossil_driver::int14(r);
}

struct c_fos_test : ::testing::Test {
    temp_dir t;
    void SetUp() override {
        console::detach_from_stdio();
        // Every driver call of the unit now goes through recording; the list is shared by all
        // tests, hence the clear.
        c_fos::driver = recording;
        calls.clear();
    }
    void TearDown() override {
        c_fos::reset();
        // With the pop-up switched off, a later carrier test no longer looks at the board, whose
        // memory is released last.
        multi::multi_ready = false;
        multi::at_work = false;
        memory::release();
    }
    // A fresh port number for each test, since the stand-in keeps a port's line for the run.
    std::filesystem::path line(int port) {
        // Settings count from 1 and ports from 0, so port 10 is configured by ORBIT_COM11.
        auto link = t / ("com" + std::to_string(port + 1));
        ::setenv(("ORBIT_COM" + std::to_string(port + 1)).c_str(), ("pty " + link.string()).c_str(), 1);
        c_fos::driver_answers(static_cast<std::int16_t>(port));  // opens the line
        // Opening the line made driver calls of its own; a test should see only those of its own
        // operations.
        calls.clear();
        return link;
    }
};

TEST_F(c_fos_test, send_without_carrier_is_one_status_call_and_nothing_on_the_line) {
    // Nobody opens the far end, so the port has no carrier and send stops after its status call.
    line(10);
    c_fos::send(10, 'x');
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{3, 10}}));
}

TEST_F(c_fos_test, each_operation_makes_its_driver_calls_and_moves_raw_bytes) {
    auto link = line(11);
    line_end far(link);
    calls.clear();
    EXPECT_TRUE(c_fos::is_carriar(11));
    c_fos::send(11, '\x1b');
    c_fos::send(11, '\xff');
    // is_carriar makes one status call (3), and each send makes a status call and then the
    // transmit call (1): five pairs. The byte FFh must not be lost to sign extension.
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{3, 11}, {3, 11}, {1, 11}, {3, 11}, {1, 11}}));
    ASSERT_TRUE(far.read_bytes(2));
    EXPECT_EQ(far.got, (std::vector<std::uint8_t>{0x1b, 0xff}));

    // The length is given because the first byte is zero, which would end a C string.
    far.write("\x00\x0d", 2);
    ASSERT_TRUE(eventually([] { return c_fos::char_avail(11); }));
    // The wait above polls an unknown number of times, so its calls are dropped before the exact
    // list is compared.
    calls.clear();
    EXPECT_TRUE(c_fos::char_avail(11));
    EXPECT_EQ(c_fos::getc(11), '\0');
    EXPECT_EQ(c_fos::getc(11), '\r');
    // char_avail asks for the status twice, and each getc asks once and then reads with function
    // 2: 2 + 2 + 2 = 6 pairs.
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{3, 11}, {3, 11}, {3, 11}, {2, 11}, {3, 11}, {2, 11}}));
    EXPECT_FALSE(c_fos::char_avail(11));
}

// The two operations for a program that serves many ports: one status call gives the carrier
// and waiting data; a send that never waits goes only with a carrier and says whether the
// driver took the byte.
TEST_F(c_fos_test, line_status_and_the_send_that_never_waits) {
    auto link = line(16);
    auto without = c_fos::line_status(16);
    EXPECT_FALSE(without.carrier);
    EXPECT_FALSE(c_fos::send_nowait(16, 'x'));
    // One status call for line_status and one for send_nowait, which gives up without trying to
    // transmit.
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{3, 16}, {3, 16}}));

    line_end far(link);
    calls.clear();
    EXPECT_TRUE(c_fos::send_nowait(16, 'a'));
    // With a carrier the byte goes out by function 0Bh, not by the function 1 that send uses.
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{3, 16}, {0x0B, 16}}));
    ASSERT_TRUE(far.read_bytes(1));
    EXPECT_EQ(far.got, std::vector<std::uint8_t>{'a'});
    far.write("z", 1);
    ASSERT_TRUE(eventually([] { return c_fos::line_status(16).data; }));
    calls.clear();
    auto with = c_fos::line_status(16);
    EXPECT_TRUE(with.carrier);
    EXPECT_TRUE(with.data);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{3, 16}}));
    EXPECT_EQ(c_fos::getc(16), 'z');
}

TEST_F(c_fos_test, a_call_keeps_the_registers_it_does_not_set) {
    line(12);
    // The register block outlives a call, so values put in bx and si must still be there
    // afterwards, while dx takes the port.
    c_fos::regs.bx = 0x1234;
    c_fos::regs.si = 0x5678;
    c_fos::is_carriar(12);
    EXPECT_EQ(c_fos::regs.bx, 0x1234);
    EXPECT_EQ(c_fos::regs.si, 0x5678);
    EXPECT_EQ(c_fos::regs.dx, 12);
}

TEST_F(c_fos_test, data_waiting_on_a_port_whose_carrier_is_gone_is_still_there) {
    auto link = line(13);
    {
        line_end far(link);
        far.write("ab", 2);
        // The bytes must have arrived before the block ends, since leaving it closes the far end
        // and hangs up.
        ASSERT_TRUE(eventually([] { return c_fos::char_avail(13); }));
    }
    // The hang-up is noticed with some delay; only then do the reads below show that the data
    // outlives the carrier.
    ASSERT_TRUE(eventually([] { return !c_fos::is_carriar(13); }));
    EXPECT_TRUE(c_fos::char_avail(13));
    EXPECT_EQ(c_fos::getc(13), 'a');
    EXPECT_EQ(c_fos::getc(13), 'b');
}

TEST_F(c_fos_test, get_bit) {
    // 61h is 0110 0001 in binary: bits 0, 5 and 6 are set. Each call leaves its mask in bt, 80h
    // for bit 7 and 20h for bit 5.
    EXPECT_TRUE(c_fos::get_bit(0, 0x61));
    EXPECT_FALSE(c_fos::get_bit(7, 0x61));
    EXPECT_EQ(c_fos::bt, 0x80);
    EXPECT_TRUE(c_fos::get_bit(5, 0x61));
    EXPECT_EQ(c_fos::bt, 0x20);
}

TEST_F(c_fos_test, a_port_without_a_setting_has_no_driver) {
    EXPECT_FALSE(c_fos::driver_answers(40));
    line(14);
    EXPECT_TRUE(c_fos::driver_answers(14));
}

TEST_F(c_fos_test, the_carrier_test_serves_the_board_pop_up) {
    static_assert(chatvars::chat_ok == 1 && chatvars::chat_error == 2 && chatvars::chat_sende == 3 &&
                  chatvars::chat_recei == 4);
    line(15);
    resident_kernel k(t.path());
    ASSERT_EQ(k.command({"send", "3", "Hallo"}).exit_code, 0);
    my_dos::start_up(my_dos::version::nodebridge);
    multi::start_up(multi::version::older);
    std::string m_path;
    multi::init_nodebridge(t.str(), m_path);
    multi::netz_user = 3;
    auto typ = [] { return formats::load_typ(multi::board()->inside[2].typ); };

    c_fos::is_carriar(15);  // not enabled
    EXPECT_EQ(typ(), formats::t_mes);
    multi::multi_ready = true;
    multi::at_work = true;  // a pop-up already running
    c_fos::char_avail(15);
    EXPECT_EQ(typ(), formats::t_mes);
    multi::at_work = false;
    // The far end is not open, yet the status call inside send is enough to run the pop-up, which
    // takes the message and frees the slot.
    c_fos::send(15, 'x');
    EXPECT_EQ(typ(), formats::t_nix);
    EXPECT_EQ(multi::h_str, "Sysop (Line 4): Hallo");
}

}  // namespace
