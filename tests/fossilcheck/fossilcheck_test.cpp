// fossilcheck run as a program: ports mapped by the environment or the settings file, and not.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace {

using test_support::run_program;

// Runs the fossilcheck program once per table row and compares its output and exit code with what
// the row expects. The parameterised test builds each run's environment from the row, writes a
// settings file if the row has one, and starts the program in a fresh temporary directory. The
// rows expect 0 when the port has a driver, 1 with a message when it has none, and 2 with the
// usage line for a bad argument. A separate test covers the two options that must answer without
// opening a line.
const std::string no_driver = "Kein Fossil-Treiber installiert !\n";
const std::string usage = "Aufruf: fossilcheck PORT   (1 ist COM1)\n";

struct check_case {
    // Becomes part of the GoogleTest test name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string conf;  // the settings file, when not empty
    std::string out;
    int exit_code;
    // Compared as a prefix; a row that leaves it empty has its standard error unchecked.
    std::string err = {};  // the driver's reason on standard error, when there is one
};

void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

class fossilcheck_runs : public ::testing::TestWithParam<check_case> {};

TEST_P(fossilcheck_runs, answers_for_the_port) {
    const check_case& c = GetParam();
    test_support::temp_dir dir;
    std::map<std::string, std::string> env = {{"ORBIT_FOSSIL_CONF", ""}};
    // These are the ports the rows use; a row for a higher port needs this loop extended, or a
    // mapping in the tester's own shell could reach the program.
    for (int n = 1; n <= 4; ++n) env["ORBIT_COM" + std::to_string(n)] = "";
    // Comes after the defaults because assignment replaces them: a row's ORBIT_COM1 must win over
    // the one set by the loop.
    for (const auto& [k, v] : c.env) env[k] = v;
    if (!c.conf.empty()) {
        test_support::write_text(dir / "fossil.conf", c.conf);
        env["ORBIT_FOSSIL_CONF"] = (dir / "fossil.conf").string();
    }
    auto r = run_program("fossilcheck", c.args, {}, env, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (!c.err.empty()) {
        // rfind from position 0 can only match at the start, so "ORBIT_COM4: does-not-exist: "
        // must open the text while the system's wording after it stays free.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
}

// TCP port 0 lets the system pick a free port, so runs side by side do not collide.
const std::string listen_any = "tcp-listen 127.0.0.1:0";

INSTANTIATE_TEST_SUITE_P(
    ports, fossilcheck_runs,
    ::testing::Values(
        check_case{"com1_from_the_environment", {"1"}, {{"ORBIT_COM1", listen_any}}, "", "", 0},
        check_case{"com2_answers", {"2"}, {{"ORBIT_COM2", listen_any}}, "", "", 0},
        check_case{"unmapped_port", {"2"}, {{"ORBIT_COM1", listen_any}}, "", no_driver, 1},
        // A port that is missing or not a number is a usage error, whatever is set up.
        check_case{"no_argument", {}, {{"ORBIT_COM1", listen_any}}, "", usage, 2},
        check_case{"text_is_not_a_number", {"eins"}, {{"ORBIT_COM1", listen_any}}, "", usage, 2},
        check_case{"number_with_text_behind", {"1x"}, {{"ORBIT_COM1", listen_any}}, "", usage, 2},
        check_case{"empty_word", {""}, {{"ORBIT_COM1", listen_any}}, "", usage, 2},
        check_case{"a_sign_is_part_of_a_number", {"+1"}, {{"ORBIT_COM1", listen_any}}, "", "", 0},
        check_case{"port_zero_has_no_driver", {"0"}, {{"ORBIT_COM1", listen_any}}, "", no_driver, 1},
        check_case{"from_the_settings_file", {"3"}, {}, "# lines of the box\ncom3 = " + listen_any + " telnet\n", "", 0},
        check_case{"environment_wins_over_the_file",
                   {"3"},
                   {{"ORBIT_COM3", listen_any}},
                   "com3 = serial does-not-exist\n",
                   "",
                   0},
        check_case{"a_line_that_cannot_be_opened",
                   {"4"},
                   {{"ORBIT_COM4", "serial does-not-exist"}},
                   "",
                   no_driver,
                   1,
                   "ORBIT_COM4: does-not-exist: "},
        // Port 1 on the loopback has nobody listening (it is below the range ever handed out).
        check_case{"tcp_connect_to_nobody",
                   {"2"},
                   {{"ORBIT_COM2", "tcp-connect 127.0.0.1:1"}},
                   "",
                   no_driver,
                   1,
                   "ORBIT_COM2: 127.0.0.1:1: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(fossilcheck, answers_help_and_version_and_does_nothing_else) {
    test_support::temp_dir dir;
    const std::string link = (dir / "line").string();
    for (const char* option : {"--help", "--version"}) {
        // The pty setting would create the link if the line were opened, so its absence afterwards
        // shows that the option left the port alone.
        auto r = run_program("fossilcheck", {option}, {}, {{"ORBIT_COM1", "pty " + link}}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << option;
        EXPECT_EQ(r.err, "") << option;
        EXPECT_FALSE(std::filesystem::exists(link)) << option;
        if (std::string(option) == "--help") {
            EXPECT_EQ(r.out.rfind("Aufruf: fossilcheck PORT\n", 0), 0u) << r.out;
        } else {
            EXPECT_EQ(r.out.rfind("fossilcheck (Orbit-Werkzeuge) ", 0), 0u) << r.out;
        }
    }
}

}  // namespace
