// Settings a sysop can get wrong: the port has no driver, and the reason is said once, naming
// the setting, so a misspelt line of the settings file is found without guessing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace {

using test_support::run_program;

const std::string no_driver = "Kein Fossil-Treiber installiert !\n";

struct bad_setting {
    const char* name;
    std::string setting;  // of COM2, in the environment or (file) in the settings file
    bool in_file;
    std::string reason;     // standard error, whole
    std::string file = {};  // a plain file made at this path first (in the run's directory)
};

void PrintTo(const bad_setting& c, std::ostream* os) { *os << c.name; }

class setting_errors : public ::testing::TestWithParam<bad_setting> {};

TEST_P(setting_errors, leave_the_port_without_a_driver_and_say_why) {
    const bad_setting& c = GetParam();
    test_support::temp_dir dir;
    if (!c.file.empty()) test_support::write_text(dir / c.file, "keep me");
    std::map<std::string, std::string> env = {{"ORBIT_FOSSIL_CONF", ""}};
    for (int n = 1; n <= 4; ++n) env["ORBIT_COM" + std::to_string(n)] = "";
    if (c.in_file) {
        test_support::write_text(dir / "fossil.conf", "com1 = tcp-listen 127.0.0.1:0\n" + c.setting + "\n");
        env["ORBIT_FOSSIL_CONF"] = (dir / "fossil.conf").string();
    } else {
        env["ORBIT_COM2"] = c.setting;
    }
    auto r = run_program("fossilcheck", {"2"}, {}, env, dir.path());
    EXPECT_EQ(r.out, no_driver);
    EXPECT_EQ(r.exit_code, 1);
    std::string reason = c.reason;  // "{conf}" stands for the settings file's path
    if (const auto at = reason.find("{conf}"); at != std::string::npos)
        reason.replace(at, 6, (dir / "fossil.conf").string());
    EXPECT_EQ(r.err, reason);
    if (!c.file.empty()) {
        EXPECT_EQ(test_support::read_text(dir / c.file), "keep me");
    }
}

INSTANTIATE_TEST_SUITE_P(
    settings, setting_errors,
    ::testing::Values(
        bad_setting{"unknown_backend", "modem /dev/ttyS1", false, "ORBIT_COM2: unknown backend \"modem\"\n"},
        bad_setting{"unknown_mode", "tcp-listen 127.0.0.1:0 rlogin", false, "ORBIT_COM2: unknown mode \"rlogin\"\n"},
        bad_setting{"telnet_on_a_serial_line", "serial /dev/ttyS1 telnet", false,
                    "ORBIT_COM2: unknown mode \"telnet\"\n"},
        bad_setting{"a_mode_twice", "fd 3 utf8 utf8", false, "ORBIT_COM2: unknown mode \"utf8\"\n"},
        bad_setting{"no_port_number", "tcp-connect localhost", false, "ORBIT_COM2: not HOST:PORT: \"localhost\"\n"},
        bad_setting{"port_number_too_big", "tcp-listen 127.0.0.1:65536", false,
                    "ORBIT_COM2: not HOST:PORT: \"127.0.0.1:65536\"\n"},
        bad_setting{"no_host", "tcp-connect :23", false, "ORBIT_COM2: not HOST:PORT: \":23\"\n"},
        bad_setting{"descriptor_not_a_number", "fd three", false, "ORBIT_COM2: not a descriptor number: \"three\"\n"},
        bad_setting{"target_missing", "serial", false, "ORBIT_COM2: wrong number of words in \"serial\"\n"},
        bad_setting{"descriptor_not_open", "fd 999", false, "ORBIT_COM2: descriptor 999: Bad file descriptor\n"},
        // A file where the line's link is to go is somebody's: it stays as it is.
        bad_setting{"pty_link_over_a_file", "pty line", false, "ORBIT_COM2: line: exists and is not a link\n", "line"},
        bad_setting{"in_the_file", "COM2 = Fd -1", true,
                    "ORBIT_FOSSIL_CONF {conf} line 2 (com2): not a descriptor number: \"-1\"\n"},
        // A file that names other ports only: this one is not set up, and where it was looked for is said.
        bad_setting{
            "file_without_the_port", "com3 = tcp-listen 127.0.0.1:0", true,
            "ORBIT_COM2 is not set: FOSSIL port 1 (COM2) has no driver (nor is com2 in ORBIT_FOSSIL_CONF {conf})\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two boxes set up on one TCP port: the second cannot listen there, and says so.
TEST(setting_errors_tcp, a_port_another_program_listens_on_cannot_be_taken) {
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    test_support::temp_dir dir;
    auto r = run_program("fossilcheck", {"2"}, {},
                         {{"ORBIT_FOSSIL_CONF", ""}, {"ORBIT_COM2", "tcp-listen " + target + " telnet"}}, dir.path());
    ::close(other);
    EXPECT_EQ(r.out, no_driver);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ORBIT_COM2: " + target + ": Address already in use\n");
}

}  // namespace
