// Each setting a sysop can miss or mistype, named on standard error while the screen says what it always said.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/kernel/kernel_process.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::run_program;
using test_support::temp_dir;

// Looks for the text anywhere in standard error, so other notices may stand around it. The check
// is not fatal: the test goes on, and a miss prints all that was said.
void expect_told(const test_support::run_result& r, const std::string& text) {
    EXPECT_NE(r.err.find(text), std::string::npos) << "standard error:\n" << r.err;
}

TEST(settings, acctmig_without_its_drive_names_orbit_drive_f) {
    temp_dir dir;
    auto r = run_program("acctmig", {}, {}, {}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    // Standard output is compared whole, so the hint about the setting may appear on standard
    // error only. DOS error 3 is "path not found", which suits a drive without a directory.
    EXPECT_EQ(r.out,
              "Kann f:\\mail\\users.bak nicht lesen (DOS-Fehler 3).\nf:\\mail\\users.dat bleibt unver\xC3\xA4ndert.\n");
    expect_told(r, "ORBIT_DRIVE_F is not set: drive F: has no host directory, so f:\\mail\\users.bak is not found");
}

TEST(settings, an_importer_names_the_drive_it_needs) {
    temp_dir dir;
    // Both paths typed in are on C:, so a word about F: would name a drive this run was not asked
    // to use.
    auto r = run_program("listimport", {}, "c:\\upload\nc:\\files\nSysop\n", {}, dir.path());
    expect_told(r, "ORBIT_DRIVE_C is not set: drive C: has no host directory");
    EXPECT_EQ(r.err.find("ORBIT_DRIVE_F"), std::string::npos) << r.err;
}

TEST(settings, fossilcheck_names_the_orbit_com_it_looked_for) {
    temp_dir dir;
    // COM numbers count from 1 and FOSSIL ports from 0, so argument 2 is COM2 and port 1 in the
    // message.
    auto r = run_program("fossilcheck", {"2"}, {}, {}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Kein Fossil-Treiber installiert !\n");
    expect_told(r, "ORBIT_COM2 is not set: FOSSIL port 1 (COM2) has no driver");
}

TEST(settings, splitchat_names_the_orbit_com_of_its_port) {
    temp_dir dir;
    // The swap directory is set up first, which leaves the port without a driver as the fault this
    // run is meant to meet.
    ASSERT_EQ(run_program("splitsetup", {dir.str() + "/"}).exit_code, 0);
    auto r = run_program("splitchat", {"3", "0", dir.str() + "/", "3", "24", "Hans"}, {}, {}, dir.path());
    EXPECT_EQ(r.exit_code, 255);
    expect_told(r, "ORBIT_COM3 is not set: FOSSIL port 2 (COM3) has no driver");
}

// The bridge counts its ports from 0: port 0 is COM1, so it looked for ORBIT_COM1.
TEST(settings, nodebridge_names_the_orbit_com_of_its_port_counted_from_zero) {
    temp_dir dir;
    fs::create_directories(dir / "mail");
    // The kernel object lives to the end of the test and so is there while nodebridge runs; it is
    // destroyed before dir, which was declared earlier.
    board_testing::resident_kernel kernel(dir.path());
    auto r = run_program("nodebridge", {"1", "0", dir.str()}, {}, {}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Fataler Fehler:"), std::string::npos) << r.out;
    expect_told(r, "ORBIT_COM1 is not set: FOSSIL port 0 (COM1) has no driver");
}

TEST(settings, a_fossil_settings_file_that_is_missing_is_named) {
    temp_dir dir;
    // The file is never created; the path only has to come back in the message.
    const std::string conf = (dir / "fehlt.conf").string();
    auto r = run_program("fossilcheck", {"1"}, {}, {{"ORBIT_FOSSIL_CONF", conf}}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Kein Fossil-Treiber installiert !\n");
    expect_told(r, "ORBIT_FOSSIL_CONF: cannot read " + conf);
}

// A line of no known form is named with its file and number and passed over; a line for the
// port whose backend does not parse is named the same way.
TEST(settings, a_fossil_settings_file_names_the_lines_that_do_not_parse) {
    temp_dir dir;
    const std::string conf = (dir / "fossil.conf").string();
    test_support::write_text(conf, "# Leitungen der Box\ncom1 serial /dev/ttyS0\ncom2 = modem /dev/ttyS1\n");
    // Port 2 is asked for because the backend complaint is expected for the port in use, and com2
    // is the line with "modem".
    auto r = run_program("fossilcheck", {"2"}, {}, {{"ORBIT_FOSSIL_CONF", conf}}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Kein Fossil-Treiber installiert !\n");
    expect_told(r, "ORBIT_FOSSIL_CONF " + conf +
                       " line 2: not of the form \"com<n> = backend ...\": \"com1 serial /dev/ttyS0\"");
    expect_told(r, "ORBIT_FOSSIL_CONF " + conf + " line 3 (com2): unknown backend \"modem\"");
}

// The clock falls back to the host's, and says so.
TEST(settings, an_orbit_clock_that_does_not_parse_is_named) {
    temp_dir dir;
    auto r = run_program(test_support::kernel_program, {dir.str(), "area", (dir / "neu").string()}, {},
                         {{"ORBIT_CLOCK", "gestern 12 Uhr"}}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_told(r, "ORBIT_CLOCK: \"gestern 12 Uhr\" is not of the form YYYY-MM-DD hh:mm:ss; the host clock counts");
    auto head = test_support::read_bytes(dir / "neu" / "files.dat");
    // Fatal on purpose: the bytes at 99 and 100 are read next, and a shorter file would be indexed
    // past its end.
    ASSERT_EQ(head.size(), 107u);
    // The year is stored low byte first, and << binds tighter than |. For 2024 the bytes are 232
    // and 7: 7 << 8 is 1792, and 1792 | 232 is 2024.
    EXPECT_GE(head[99] | head[100] << 8, 2024) << "the year of the host's clock";
}

// The counterpart of the test before: the same command with a clock of the right form. Standard
// error must be empty, so a notice about any other setting would fail it too.
TEST(settings, a_setting_that_parses_is_not_talked_about) {
    temp_dir dir;
    auto r = run_program(test_support::kernel_program, {dir.str(), "area", (dir / "neu").string()}, {},
                         {{"ORBIT_CLOCK", "1996-03-24 10:00:00"}}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
