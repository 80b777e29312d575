// Attaching to the kernel from a program of its own: the board found, and both fatal errors.
#include <gtest/gtest.h>

#include "tests/kernel/kernel_process.hpp"
#include "tests/support/test_support.hpp"

namespace {

using board_testing::resident_kernel;
using test_support::run_program;
using test_support::temp_dir;

const std::string open_error =
    "Fataler Fehler:\nFehler beim \xc3\xb6"
    "ffnen der SYSTEM.KRL Datei !!!\nProgramm beendet !\n";
const std::string not_resident = "Fataler Fehler:\nKERNEL.EXE noch nicht resident geladen !!!\nProgramm beendet !\n";

TEST(attach, finds_the_running_kernels_board_and_drops_a_waiting_bridge_message) {
    temp_dir box;
    resident_kernel k(box.path(), {"--at", "0800:0010"});
    ASSERT_EQ(k.command({"bridge", "orbit@Hans", "nordbox@Maria", "alt"}).exit_code, 0);
    auto r = run_program(BOARD_LINE, {"attach", box.str()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Board bei 0800:0010\n");
    EXPECT_NE(k.command({"show"}).out.find("Bridge   t_nix"), std::string::npos);
}

TEST(attach, ends_with_the_fatal_error_of_each_way_it_fails) {
    temp_dir box;
    // No system.krl at all (and no mail directory).
    auto r = run_program(BOARD_LINE, {"attach", box.str()});
    EXPECT_EQ(r.out, open_error);
    EXPECT_EQ(r.exit_code, 1);

    // A kernel that has gone leaves nil behind.
    { resident_kernel k(box.path()); }
    ASSERT_EQ(test_support::read_bytes(box / "mail" / "system.krl"), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    r = run_program(BOARD_LINE, {"attach", box.str()});
    EXPECT_EQ(r.out, not_resident);
    EXPECT_EQ(r.exit_code, 1);

    // One that was killed leaves its address, but no live memory behind it.
    {
        resident_kernel k(box.path());
        k.stop(SIGKILL);
    }
    r = run_program(BOARD_LINE, {"attach", box.str()});
    EXPECT_EQ(r.out, not_resident);
    EXPECT_EQ(r.exit_code, 1);

    // An address whose board would reach past the first mebibyte.
    resident_kernel k(box.path());
    auto krl = test_support::read_bytes(box / "mail" / "system.krl");
    krl[0] = 0xFF, krl[1] = 0xFF, krl[2] = 0xFF, krl[3] = 0xFF;
    test_support::write_bytes(box / "mail" / "system.krl", krl);
    r = run_program(BOARD_LINE, {"attach", box.str()});
    EXPECT_EQ(r.out, not_resident);
    EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
