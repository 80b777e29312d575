// The node bridge's command line, its start-up errors, its screen and its way out with ESC.
#include <gtest/gtest.h>

#include "nodebridge/bridge.hpp"
#include "tests/nodebridge/boxes.hpp"

namespace {

using namespace bridge_testing;
using test_support::run_program;
using test_support::temp_dir;

// Runs the nodebridge program as a child process and compares its exit code and its output, mostly
// to the last character. Exit code 2 stands for a bad command line or box name, 1 for a fatal
// error, 100 for missing SHARE and 0 for a normal end. Two tests call the parsing functions
// directly instead. Tests that need a running bridge start a resident kernel on a temporary
// mailbox first, because the bridge refuses to run without one.
const std::string usage = "Aufruf: ports port_nummern(...) pfad_zum_mailboxprogramm\n";

TEST(command_line_test, usage_errors_show_the_usage_line_and_end_with_2) {
    struct row {
        std::vector<std::string> args;
        std::string out;
    };
    // Too few arguments or a single 0 give the usage line alone; the other mistakes are named
    // before it. "$1" is hexadecimal for 1 and so repeats port 1, and 40000 does not fit in a
    // signed 16-bit number.
    for (const row& r : std::vector<row>{
             {{}, usage},
             {{"1", "0"}, usage},
             {{"0", "0", "dir"}, usage},  // the single 0
             {{"51", "0", "dir"},
              "H\xc3\xb6"
              "chstens 50 Ports !\n" +
                  usage},
             {{"-1", "0", "dir"}, "Die Anzahl der Ports darf nicht negativ sein !\n" + usage},
             {{"2", "0", "dir"}, "Fehlerhafte Anzahl von Argumenten !!!\n" + usage},
             {{"3", "0", "1", "dir"}, "Fehlerhafte Anzahl von Argumenten !!!\n" + usage},
             {{"2", "1", "$1", "dir"}, "Port 1 ist doppelt angegeben !\n" + usage},
             {{"1", "-2", "dir"}, "Fehlerhafte Portnummer: -2\n" + usage},
             {{"1", "40000", "dir"}, "Fehlerhafte Portnummer: 40000\n" + usage},
         }) {
        auto res = run_program("nodebridge", r.args);
        EXPECT_EQ(res.exit_code, 2) << r.args.size();
        EXPECT_EQ(res.out, r.out);
    }
    // The "@" separates box and user in an address, so a box name may not contain one. The
    // arguments are in order here, hence no usage line.
    auto res = run_program("nodebridge", {"00", "dir", "x"}, "", {{"ORBIT_BOX_NAME", "nord@box"}});
    EXPECT_EQ(res.exit_code, 2);
    EXPECT_EQ(res.out, "ORBIT_BOX_NAME darf kein @ enthalten !\n");
}

TEST(command_line_test, help_and_version_do_no_work) {
    for (const char* option : {"--help", "--version"}) {
        auto res = run_program("nodebridge", {option});
        EXPECT_EQ(res.exit_code, 0) << option;
        EXPECT_NE(res.out.find("nodebridge"), std::string::npos) << option;
        // The start-up banner must be absent, which shows that the option ended the program before
        // any bridge work.
        EXPECT_EQ(res.out.find("Nodebridge aktiv"), std::string::npos) << option;
    }
}

TEST(command_line_test, numbers_are_read_as_the_standard_conversion_reads_them) {
    // A leading blank is accepted and "$" marks hexadecimal, so "$A" is 10. With two ports the
    // directory is argument 2 + 2 = 4, and what follows it is ignored.
    std::vector<std::string> args{"nodebridge", " 2", "$A", "x1", "/box", "more"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change while argv is in use.
    for (auto& a : args) argv.push_back(a.data());
    auto cl = nodebridge::read_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(cl.result, nodebridge::command_line::verdict::run);
    EXPECT_EQ(cl.ports, 2);
    // Ports are stored from index 1, in the order given.
    EXPECT_EQ(cl.port[1], 10);
    EXPECT_EQ(cl.port[2], 0);  // not a number
    EXPECT_EQ(cl.mailbox_dir, "/box");
}

TEST(command_line_test, box_names_and_the_address_parts) {
    EXPECT_EQ(nodebridge::box_name_setting(nullptr), "orbit");
    EXPECT_EQ(nodebridge::box_name_setting(""), "orbit");
    // The setting comes in as UTF-8 and is kept in CP437, where the two bytes of the umlaut become
    // the single byte 81h.
    EXPECT_EQ(nodebridge::box_name_setting("Sonnenb\xc3\xbchl"), "Sonnenb\x81hl");
    EXPECT_EQ(nodebridge::box_name_setting(std::string(300, 'n').c_str()), std::string(159, 'n'));
    EXPECT_EQ(nodebridge::box_name("orbit@Hans"), "orbit");
    // The first "@" divides the address: the box is "a" and the user keeps the rest, "b@c".
    EXPECT_EQ(nodebridge::box_name("a@b@c"), "a");
    EXPECT_EQ(nodebridge::box_name("orbitX"), "orbit");  // no "@": all but the last
    EXPECT_EQ(nodebridge::box_name(""), "");
    EXPECT_EQ(nodebridge::emp_name("orbit@Hans"), "Hans");
    EXPECT_EQ(nodebridge::emp_name("a@b@c"), "b@c");
    EXPECT_EQ(nodebridge::emp_name("orbitX"), "");
    EXPECT_EQ(nodebridge::emp_name("@"), "");
}

// Each run gets one step further than the state before it allowed: first no system.krl, then no
// kernel, then no driver for the port.
TEST(command_line_test, start_up_errors) {
    temp_dir t;
    std::filesystem::create_directories(t / "mail");
    auto fatal = [](const std::string& text) { return "Fataler Fehler:\n" + text + "\nProgramm beendet !\n"; };

    auto res = run_program("nodebridge", {"00", t.str(), "x"});
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_EQ(res.out, fatal("Fehler beim \xc3\xb6"
                             "ffnen der SYSTEM.KRL Datei !!!"));

    // Four zero bytes are enough for the file to be accepted, so the next run fails at the kernel
    // instead.
    test_support::write_bytes(t / "mail" / "system.krl", {0, 0, 0, 0});
    res = run_program("nodebridge", {"00", t.str(), "x"});
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_EQ(res.out, fatal("KERNEL.EXE noch nicht resident geladen !!!"));

    // Without SHARE (here: no place where the sharing locks can be tried) nothing else happens.
    res = run_program("nodebridge", {"00", t.str(), "x"}, "", {{"TMPDIR", (t / "none").string()}});
    // The mailbox is as in the run before, which ended with the kernel message, so the SHARE test
    // must come ahead of the kernel test.
    EXPECT_EQ(res.exit_code, 100);
    EXPECT_EQ(res.out, "Share mu\xc3\x9f installiert sein !\n");

    resident_kernel k(t.path());
    // Port 6 has no ORBIT_COM7 setting and therefore no driver. The ESC on standard input would
    // end a bridge that started after all.
    res = run_program("nodebridge", {"1", "6", t.str()}, "\x1b");
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_EQ(res.out, fatal("Kein Fossil-Treiber f\xc3\xbcr Port 6 installiert !"));
}

TEST(command_line_test, two_zeros_start_without_ports_and_every_pass_frees_the_bridge_slot) {
    temp_dir t;
    resident_kernel k(t.path());
    // Standard input is /dev/null, so no ESC arrives and the bridge stays up until the test is
    // over.
    test_support::child bridge("nodebridge", {"00", t.str(), "unused"}, {}, {}, "/dev/null", t.path() / "bridge.err");
    ASSERT_TRUE(bridge.read_until("Ende mit ESC"));
    for (const char* text : {"Eins", "Zwei"}) {
        ASSERT_EQ(k.command({"bridge", "fern@Otto", "fern@Eva", text}).exit_code, 0);
        ASSERT_TRUE(eventually([&] {
            auto b = board_of(t.path());
            // A free slot alone proves nothing, as it is free before the first message too. The
            // text left in it shows that this message was there and was then released.
            return b && b->nodebridge.typ == formats::t_nix && b->nodebridge.data.str() == text;
        }));
    }
    EXPECT_TRUE(bridge.running());
}

TEST(command_line_test, a_kernel_that_ends_ends_the_bridge) {
    temp_dir t;
    // Held by pointer so that the test can end the kernel while the bridge is still running.
    auto k = std::make_unique<resident_kernel>(t.path());
    test_support::child bridge("nodebridge", {"00", t.str(), "unused"}, {}, {}, "/dev/null", t.path() / "bridge.err");
    ASSERT_TRUE(bridge.read_until("Ende mit ESC"));
    // The bridge has to outlast this wait with its kernel present; otherwise its later end could
    // not be put down to the missing kernel.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(bridge.running());
    k.reset();
    ASSERT_TRUE(eventually([&] { return !bridge.running(); }));
    EXPECT_EQ(bridge.finish(), 1);
    // The fatal text follows the two banner lines, since the bridge had started properly before it
    // lost the kernel.
    EXPECT_EQ(bridge.output(),
              "Nodebridge aktiv !\nEnde mit ESC\nFataler Fehler:\nKERNEL.EXE noch nicht resident geladen !!!\n"
              "Programm beendet !\n");
}

TEST(command_line_test, the_screen_and_the_end_with_esc) {
    temp_dir t;
    resident_kernel k(t.path());
    // Other keys, a cursor key (0 and its code), then ESC.
    auto res = run_program("nodebridge", {"00", t.str(), "unused"}, "ab\x1b[A\x1b");
    EXPECT_EQ(res.exit_code, 0);
    // The keys before ESC leave no trace on the screen.
    EXPECT_EQ(res.out, "Nodebridge aktiv !\nEnde mit ESC\n");

    // The waits can be shortened only; anything else is said and the built-in wait holds.
    for (const char* value : {"abc", "0", "-1", "40", "10.5"}) {
        // Not a number, zero, negative, and two values above the built-in 10 s are all refused.
        // The slot wait of 0.2 is valid and draws no message, so the expected output names the
        // frame wait alone.
        res = run_program("nodebridge", {"00", t.str(), "unused"}, "\x1b",
                          {{"ORBIT_NODEBRIDGE_FRAME_WAIT", value}, {"ORBIT_NODEBRIDGE_SLOT_WAIT", "0.2"}});
        EXPECT_EQ(res.exit_code, 0) << value;
        EXPECT_EQ(res.out,
                  "ORBIT_NODEBRIDGE_FRAME_WAIT: ung\xc3\xbcltig, es gilt 10 s\nNodebridge aktiv !\nEnde mit ESC\n")
            << value;
    }
}

}  // namespace
