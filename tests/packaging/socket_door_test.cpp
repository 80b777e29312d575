// The chat door as systemd starts it from orbit-splitchat@LINE.socket: one copy per caller on the accepted connection, callers on real telnet clients.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/swap.hpp"
#include "tests/console/tmux_session.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::temp_dir;

// The value of KEY= in a unit file of the package, as systemd reads it for the instance.
std::string unit_value(const std::string& unit, const std::string& key, const std::string& instance) {
    std::ifstream in(fs::path(ORBIT_SOURCE) / "packaging" / "systemd" / unit);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string v = line.substr(key.size() + 1);
        for (std::size_t at; (at = v.find("%i")) != std::string::npos;) v.replace(at, 2, instance);
        for (std::size_t at; (at = v.find("@ORBIT_BINDIR@")) != std::string::npos;) v.replace(at, 14, ORBIT_BIN);
        return v;
    }
    return {};
}

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

std::uint8_t swap_state(const fs::path& file, std::uint8_t writer, std::uint8_t reader) {
    auto bytes = test_support::read_bytes(file);
    const auto at = static_cast<std::size_t>(formats::swap_position(writer, reader));
    return at < bytes.size() ? bytes[at] : 0;
}

// One line's socket: systemd-socket-activate does what systemd does for a socket unit with
// Accept=yes. It listens, accepts each caller, and starts the unit's ExecStart for that
// connection with the connection as descriptor 3, LISTEN_FDS=1, LISTEN_PID of the new process
// and LISTEN_FDNAMES from FileDescriptorName=; standard output is nothing, as in the unit.
struct line_socket {
    int port = fossil_peers::free_tcp_port();
    pid_t pid = -1;
    line_socket(int line, const fs::path& conf, const std::string& guest) {
        const std::string n = std::to_string(line);
        std::vector<std::string> args{"--listen=127.0.0.1:" + std::to_string(port),
                                      "--accept",
                                      "--fdname=" + unit_value("orbit-splitchat@.socket", "FileDescriptorName", n),
                                      "-E",
                                      "ORBIT_DOOR_CONF=" + conf.string(),
                                      "-E",
                                      "ORBIT_DOOR_GUEST=" + guest,
                                      "-E",
                                      "LANG=C.UTF-8"};
        for (const auto& w : words(unit_value("orbit-splitchat@.service", "ExecStart", n))) args.push_back(w);
        pid = fossil_peers::spawn(fossil_peers::on_path("systemd-socket-activate"), args, {});
    }
    ~line_socket() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            fossil_peers::wait_child(pid, 10000);
        }
    }
};

TEST(socket_door, two_telnet_callers_chat_through_the_socket_units) {
    for (const char* tool : {"tmux", "telnet", "systemd-socket-activate"})
        if (fossil_peers::on_path(tool).empty()) GTEST_SKIP() << tool << " not installed";
    ASSERT_EQ(unit_value("orbit-splitchat@.socket", "Accept", "1"), "yes");
    temp_dir dir;
    fs::create_directories(dir / "chat");
    ASSERT_EQ(test_support::run_program("splitsetup", {(dir / "chat").string() + "/"}).exit_code, 0);
    const fs::path conf = dir / "door.conf";
    test_support::write_text(conf, "# as in /etc/orbit/door.conf\nORBIT_SWAP_PATH=" + (dir / "chat").string() +
                                       "/\nORBIT_CHAT_ROWS=24\nORBIT_CARRIER_SECONDS=2\n");

    line_socket one(1, conf, "Anna"), two(2, conf, "Bert");
    ASSERT_TRUE(fossil_peers::wait_listening(one.port, 30000));
    ASSERT_TRUE(fossil_peers::wait_listening(two.port, 30000));
    fs::create_directories(dir / "t1");
    fs::create_directories(dir / "t2");
    tmux_testing::session anna(dir / "t1", "telnet 127.0.0.1 " + std::to_string(one.port));
    ASSERT_TRUE(anna.wait_for_text("Ende mit CTRL-X")) << anna.screen();
    tmux_testing::session bert(dir / "t2", "telnet 127.0.0.1 " + std::to_string(two.port));

    // Both see both bars: the door on each connection took its line from the socket.
    for (auto* s : {&anna, &bert})
        ASSERT_TRUE(s->wait_for([](const std::string& screen) {
            return screen.find("Anna") != std::string::npos && screen.find("Bert") != std::string::npos &&
                   screen.find("\xe2\x96\x93") != std::string::npos;
        })) << s->screen();
    EXPECT_EQ(swap_state(dir / "chat" / "ch_swap.krl", 1, 2), formats::swap_joined);
    EXPECT_EQ(swap_state(dir / "chat" / "ch_swap.krl", 2, 1), formats::swap_joined);

    anna.type("Hallo von Anna");
    anna.keys({"Enter"});
    EXPECT_TRUE(bert.wait_for_text("Hallo von Anna")) << bert.screen();
    bert.type(
        "Gr\xc3\xbc\xc3\x9f"
        "e zur\xc3\xbc"
        "ck");
    bert.keys({"Enter"});
    EXPECT_TRUE(
        anna.wait_for_text("Gr\xc3\xbc\xc3\x9f"
                           "e zur\xc3\xbc"
                           "ck"))
        << anna.screen();

    // Ctrl-X ends Anna's copy: it leaves the chat, and Bert's screen is one window again.
    anna.keys({"C-x"});
    EXPECT_TRUE(
        test_support::wait_until([&] { return swap_state(dir / "chat" / "ch_swap.krl", 1, 2) == formats::swap_left; }));
    EXPECT_TRUE(bert.wait_for([](const std::string& screen) { return screen.find("Anna") == std::string::npos; }))
        << bert.screen();
}

}  // namespace
