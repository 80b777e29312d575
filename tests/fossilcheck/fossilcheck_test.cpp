// fossilcheck run as a program: ports mapped by the environment or the settings file, and not.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace {

using testing_support::run_program;

const std::string no_driver = "Kein Fossil-Treiber installiert !\n";

struct check_case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string conf;  // the settings file, when not empty
    std::string out;
    int exit_code;
};

void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

class fossilcheck_runs : public ::testing::TestWithParam<check_case> {};

TEST_P(fossilcheck_runs, answers_for_the_port) {
    const check_case& c = GetParam();
    testing_support::temp_dir dir;
    std::map<std::string, std::string> env = {{"ORBIT_FOSSIL_CONF", ""}};
    for (int n = 1; n <= 4; ++n) env["ORBIT_COM" + std::to_string(n)] = "";
    for (const auto& [k, v] : c.env) env[k] = v;
    if (!c.conf.empty()) {
        testing_support::write_text(dir / "fossil.conf", c.conf);
        env["ORBIT_FOSSIL_CONF"] = (dir / "fossil.conf").string();
    }
    auto r = run_program("fossilcheck", c.args, {}, env, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.exit_code);
}

const std::string listen_any = "tcp-listen 127.0.0.1:0";

INSTANTIATE_TEST_SUITE_P(
    ports, fossilcheck_runs,
    ::testing::Values(
        check_case{"com1_from_the_environment", {"1"}, {{"ORBIT_COM1", listen_any}}, "", "", 0},
        check_case{"com2_answers", {"2"}, {{"ORBIT_COM2", listen_any}}, "", "", 0},
        check_case{"unmapped_port", {"2"}, {{"ORBIT_COM1", listen_any}}, "", no_driver, 1},
        check_case{"no_argument_is_port_minus_one", {}, {{"ORBIT_COM1", listen_any}}, "", no_driver, 1},
        check_case{"text_is_not_a_number", {"eins"}, {{"ORBIT_COM1", listen_any}}, "", no_driver, 1},
        check_case{"from_the_settings_file", {"3"}, {}, "# lines of the box\ncom3 = " + listen_any + " telnet\n",
                   "", 0},
        check_case{"environment_wins_over_the_file", {"3"}, {{"ORBIT_COM3", listen_any}},
                   "com3 = serial does-not-exist\n", "", 0},
        check_case{"a_line_that_cannot_be_opened", {"4"}, {{"ORBIT_COM4", "serial does-not-exist"}}, "",
                   no_driver, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
