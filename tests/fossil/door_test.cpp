// A door program on the terminal layer, run as a real process: its start and every way it ends,
// a lost carrier, a caller on standard input and output, and a caller's terminal in tmux.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "formats/cp437.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/support/test_support.hpp"

namespace {

using fossil_peers::file_text;
using fossil_peers::read_count;
using fossil_peers::read_quiet;

std::string door() { return FOSSIL_DOOR; }

// The doors started here skip their pauses (the DTR held low, the modem's settling), which wait
// for nothing a test looks at; their waits for keys and carrier stay real.
const bool doors_skip_pauses = [] { return ::setenv("ORBIT_WAIT_CLOCK", "skip-pauses", 1) == 0; }();

struct ending {
    const char* name;
    std::vector<std::string> last_steps;
    int signal;  // sent once the door is ready, 0 for none
    int exit_code;
};

void PrintTo(const ending& e, std::ostream* os) { *os << e.name; }

class fossil_door_ends : public ::testing::TestWithParam<ending> {};

// However the door ends, its exit procedures run once, in chain order, and the line is hung up.
TEST_P(fossil_door_ends, exit_procedures_run_and_the_line_is_released) {
    const ending& e = GetParam();
    test_support::temp_dir dir;
    fossil_peers::pty_pair pty;
    const std::string marker = (dir / "exitproc").string(), ready = (dir / "ready").string();
    std::vector<std::string> args{"exitproc", marker, "init", "1", "ready", ready};
    args.insert(args.end(), e.last_steps.begin(), e.last_steps.end());
    pid_t pid = fossil_peers::spawn(door(), args, {{"ORBIT_COM1", "serial " + pty.slave}});
    EXPECT_EQ(read_count(pty.master, 7), "ats0=1\r");
    ASSERT_TRUE(fossil_peers::wait_for_file(ready));
    if (e.signal) kill(pid, e.signal);
    EXPECT_EQ(fossil_peers::wait_child(pid), e.exit_code);
    EXPECT_EQ(file_text(marker), "exitproc\n");
    EXPECT_TRUE(fossil_peers::hung_up(pty.master));
}

INSTANTIATE_TEST_SUITE_P(
    every_way, fossil_door_ends,
    ::testing::Values(ending{"return", {}, 0, 0}, ending{"exit", {"exit", "3"}, 0, 3},
                      ending{"sigterm", {"hold"}, SIGTERM, 128 + SIGTERM},
                      ending{"sigint", {"hold"}, SIGINT, 128 + SIGINT}, ending{"sighup", {"hold"}, SIGHUP, 128 + SIGHUP},
                      // A signal that comes while the door works is served at its next driver
                      // call, or after two seconds when none comes.
                      ending{"sigterm_while_busy", {"busy", "1000", "hold"}, SIGTERM, 128 + SIGTERM},
                      ending{"sigterm_while_busy_long", {"busy", "60000"}, SIGTERM, 128 + SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(fossil_door, without_a_driver_it_says_so_and_ends_with_255) {
    test_support::temp_dir dir;
    const std::string ready = (dir / "ready").string();
    const std::string marker = (dir / "exitproc").string();
    auto r = test_support::run_program(door(), {"exitproc", marker, "init", "5", "ready", ready}, {},
                                       {{"ORBIT_COM5", ""}, {"ORBIT_FOSSIL_CONF", ""}});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "Kein Fossil-Treiber installiert !\n");
    EXPECT_FALSE(std::filesystem::exists(ready));
    // The program's own exit procedure runs at this end too, once.
    EXPECT_EQ(file_text(marker), "exitproc\n");
}

TEST(fossil_door, a_lost_carrier_jumps_back_to_the_restart_point) {
    test_support::temp_dir dir;
    fossil_peers::pty_pair pty;
    const std::string result = (dir / "jump").string();
    pid_t pid = fossil_peers::spawn(door(), {"init", "1", "online", result}, {{"ORBIT_COM1", "serial " + pty.slave}});
    EXPECT_EQ(read_count(pty.master, 7), "ats0=1\r");
    fossil_peers::write_str(pty.master, "abc");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(result)) << "keys alone must not end the wait";
    pty.close_master();
    EXPECT_EQ(fossil_peers::wait_child(pid), 0);
    EXPECT_EQ(file_text(result), "1\n");
}

TEST(fossil_door, a_carrier_lost_before_anyone_was_online_does_not_jump) {
    test_support::temp_dir dir;
    fossil_peers::pty_pair pty;
    const std::string result = (dir / "jump").string();
    pid_t pid = fossil_peers::spawn(door(), {"init", "1", "offline", result, "ready", (dir / "done").string()},
                                    {{"ORBIT_COM1", "serial " + pty.slave}});
    EXPECT_EQ(read_count(pty.master, 8), "ats0=1\r.");
    pty.close_master();
    EXPECT_EQ(fossil_peers::wait_child(pid), 0);
    EXPECT_EQ(file_text(result), "0\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "done"));
}

TEST(fossil_door, a_caller_on_standard_input_and_output) {
    test_support::temp_dir dir;
    const std::string keys = (dir / "keys").string();
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = fossil_peers::spawn(door(), {"init", "1", "str", "1", "1", "Hi", "14", "0", "keys", "3", keys, "cls"},
                                    {{"ORBIT_COM1", "stdio"}}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    const std::string greeting = "ats0=1\r\x1b[01;01H\x1b[1;33;40mHi";
    EXPECT_EQ(read_count(out[0], greeting.size()), greeting);
    // Keys typed before the start are purged; these come after it.
    fossil_peers::write_str(in[1], std::string("x\x1by", 3));
    ::close(in[1]);
    // Once the caller's input has ended and its last key is taken, the carrier is gone: the
    // clear screen at the end does not go out.
    EXPECT_EQ(read_quiet(out[0], 3000), "");
    EXPECT_EQ(fossil_peers::wait_child(pid), 0);
    ::close(out[0]);
    // ESC with another byte right behind it counts as the start of a sequence.
    EXPECT_EQ(file_text(keys), "120\n0\n121\n");
}

// A tmux server of its own, with one 80 x 25 window and no status line; tmux is the one on
// PATH, as the tests' guard finds it. With `utf8` its programs run in a UTF-8 locale.
class tmux_terminal {
public:
    tmux_terminal(const test_support::temp_dir& dir, const std::string& command, bool utf8 = false)
        : socket_((dir / "tmux.sock").string()), conf_((dir / "tmux.conf").string()), utf8_(utf8) {
        test_support::write_text(conf_, "set -g status off\n");
        run({"new-session", "-d", "-x", "80", "-y", "25", command});
    }
    ~tmux_terminal() { run({"kill-server"}); }
    void keys(const std::string& k) { run({"send-keys", "-l", k}); }
    // Waits until some row of the pane holds text; gives the rows then.
    std::vector<std::string> rows_once(const std::string& text, int timeout_ms = 10000) {
        std::vector<std::string> r;
        for (int t = 0; t < timeout_ms / 50; ++t) {
            r = rows();
            for (const auto& row : r)
                if (row.find(text) != std::string::npos) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return r;
    }
    std::vector<std::string> rows() {
        auto r = run({"capture-pane", "-p"});
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    test_support::run_result run(std::vector<std::string> args) {
        std::vector<std::string> all{"-S", socket_, "-f", conf_};
        if (utf8_) all.insert(all.begin(), "-u");
        all.insert(all.end(), args.begin(), args.end());
        std::map<std::string, std::string> env{{"TERM", "xterm"}};
        if (utf8_) env["LC_ALL"] = env["LANG"] = "C.UTF-8";
        return test_support::run_program(tmux_path(), all, {}, env);
    }
    static std::string tmux_path() {
        static const std::string path = fossil_peers::on_path("tmux");
        return path;
    }
    std::string socket_, conf_;
    bool utf8_;
};

std::string rstrip(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

TEST(fossil_door, the_callers_terminal_shows_what_the_local_screen_shows) {
    if (!test_support::have_tool("tmux") || !test_support::have_tool("socat"))
        GTEST_SKIP() << "tmux or socat not installed";
    test_support::temp_dir dir;
    const std::string link = (dir / "line").string(), model = (dir / "model").string(), ready = (dir / "ready").string();
    pid_t pid = fossil_peers::spawn(door(), {"init",   "1",           "await_carrier",
                                             "farbe",  "7",           "1",
                                             "cls",    "str",         "30",
                                             "3",      "Willkommen",  "14",
                                             "0",      "str",         "1",
                                             "5",      "Zeile fuenf", "10",
                                             "0",      "str",         "75",
                                             "25",     "Ecke",        "15",
                                             "4",      "locate",      "1",
                                             "10",     "char",        "a",
                                             "char",   "\r",          "char",
                                             "\n",     "char",        "b",
                                             "str",    "60",          "12",
                                             "rechts", "12",          "1",
                                             "model",  model,         "ready",
                                             ready,    "hold"},
                                    {{"ORBIT_COM1", "pty " + link}});
    ASSERT_TRUE(fossil_peers::wait_for_file(link));
    tmux_terminal term(dir, "socat -u OPEN:" + link + ",rawer STDOUT");
    ASSERT_TRUE(fossil_peers::wait_for_file(ready, 15000));
    std::vector<std::string> shown;
    std::vector<std::string> local;
    {
        std::istringstream in(file_text(model));
        for (std::string line; std::getline(in, line);) local.push_back(rstrip(line));
    }
    ASSERT_EQ(local.size(), 25u);
    EXPECT_EQ(local[2].substr(29), "Willkommen");
    for (int t = 0; t < 100; ++t) {
        shown = term.rows();
        for (auto& s : shown) s = rstrip(s);
        shown.resize(25);
        if (shown == local) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(shown, local);
    kill(pid, SIGTERM);
    EXPECT_EQ(fossil_peers::wait_child(pid), 128 + SIGTERM);
}

}  // namespace

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The door's own screen on a terminal: its output is mirrored there, and keys typed there come
// through get_key beside the caller's.
TEST(fossil_door, the_local_terminal_mirrors_the_output_and_gives_keys_too) {
    if (!test_support::have_tool("tmux")) GTEST_SKIP() << "tmux not installed";
    test_support::temp_dir dir;
    fossil_peers::pty_pair pty;
    const std::string keys = (dir / "keys").string(), ready = (dir / "ready").string();
    tmux_terminal term(dir, "ORBIT_COM1=" + quoted("serial " + pty.slave) + " exec " + door() +
                                " init 1 str 5 3 Lokal-und-fern 14 0 ready " + ready + " keys 2 " + keys + " hold");
    const std::string sent = "ats0=1\r\x1b[03;05H\x1b[1;33;40mLokal-und-fern";
    EXPECT_EQ(read_count(pty.master, sent.size(), 10000), sent);
    ASSERT_TRUE(fossil_peers::wait_for_file(ready));
    auto shown = term.rows_once("Lokal-und-fern");
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[2].substr(0, 18), "    Lokal-und-fern");
    term.keys("q");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fossil_peers::write_str(pty.master, "r");
    test_support::wait_until([&] { return file_text(keys).size() >= 8; });
    EXPECT_EQ(file_text(keys), "113\n114\n");
}

// Keys waiting on both sides when wait_key starts: it ends at once and takes them all.
TEST(fossil_door, wait_key_takes_the_keys_of_both_sides) {
    if (!test_support::have_tool("tmux")) GTEST_SKIP() << "tmux not installed";
    test_support::temp_dir dir;
    fossil_peers::pty_pair pty;
    const std::string keys = (dir / "keys").string(), typed = (dir / "typed").string(),
                      waited = (dir / "waited").string();
    tmux_terminal term(dir, "ORBIT_COM1=" + quoted("serial " + pty.slave) + " exec " + door() +
                                " init 1 str 1 1 Warte 14 0 ready " + typed + " sleep 3000 wait_key 30" + " ready " +
                                waited + " keys 1 " + keys + " hold");
    // The door's screen is up on the terminal before any key is typed there.
    const std::string sent = "ats0=1\r\x1b[01;01H\x1b[1;33;40mWarte";
    EXPECT_EQ(read_count(pty.master, sent.size(), 10000), sent);
    ASSERT_TRUE(fossil_peers::wait_for_file(typed));
    term.keys("ab");
    fossil_peers::write_str(pty.master, "cd");
    // Well before the thirty seconds of the wait are up.
    ASSERT_TRUE(fossil_peers::wait_for_file(waited, 15000));
    term.keys("z");
    test_support::wait_until([&] { return !file_text(keys).empty(); });
    EXPECT_EQ(file_text(keys), "122\n");
}

// A real telnet client as the caller: the door's offer puts it into character mode.
TEST(fossil_door, a_telnet_client_calls_in_over_tcp) {
    if (!test_support::have_tool("tmux") || !test_support::have_tool("telnet"))
        GTEST_SKIP() << "tmux or telnet not installed";
    test_support::temp_dir dir;
    const int tcp = fossil_peers::free_tcp_port();
    const std::string keys = (dir / "keys").string();
    pid_t pid = fossil_peers::spawn(door(),
                                    {"init", "1", "await_carrier", "cls", "str", "1", "1", "Willkommen", "14", "0",
                                     "keys", "1", keys},
                                    {{"ORBIT_COM1", "tcp-listen 127.0.0.1:" + std::to_string(tcp) + " telnet"}});
    fossil_peers::child_guard door_process(pid);
    // The client dials once: the door must be listening before it starts.
    ASSERT_TRUE(fossil_peers::wait_listening(tcp));
    tmux_terminal term(dir, "telnet 127.0.0.1 " + std::to_string(tcp));
    auto shown = term.rows_once("Willkommen");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].substr(0, 10), "Willkommen");
    // One key, no Enter: the client sends it at once.
    term.keys("x");
    EXPECT_EQ(door_process.finish(), 0);
    EXPECT_EQ(file_text(keys), "120\n");
}

// The code points of a pane's row, one a cell (the glyphs shown here are one cell wide).
std::u32string cells_of(const std::string& row) {
    std::u32string out;
    for (std::size_t i = 0; i < row.size();) {
        auto c = static_cast<unsigned char>(row[i]);
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n && i + k < row.size(); ++k) cp = (cp << 6) | (row[i + k] & 0x3F);
        out += cp;
        i += n;
    }
    return out;
}

// A caller on an ordinary UTF-8 terminal: a real telnet client in tmux, on a port with `utf8`.
TEST(fossil_door, a_telnet_client_on_a_utf8_terminal_sees_the_glyphs_and_types_umlauts) {
    if (!test_support::have_tool("tmux") || !test_support::have_tool("telnet"))
        GTEST_SKIP() << "tmux or telnet not installed";
    test_support::temp_dir dir;
    const int tcp = fossil_peers::free_tcp_port();
    const std::string keys = (dir / "keys").string(), ready = (dir / "ready").string();
    // Code page 437: shades, umlauts, sharp s, a frame; then text further right on the row.
    const std::string first =
                          "\xB2\xB1\xB0 Gr\x81\xE1"
                          "e \x8E\x99\x9A \x84\x94",
                      frame = "\xC9\xCD\xCD\xBB";
    pid_t pid = fossil_peers::spawn(
        door(),
        {"init", "1", "await_carrier", "cls", "str", "1",   "1",  first, "14",    "0",   "str",  "30", "1", "Ende",
         "15",   "1", "str",           "2",   "2",   frame, "11", "0",   "ready", ready, "keys", "2",  keys},
        {{"ORBIT_COM1", "tcp-listen 127.0.0.1:" + std::to_string(tcp) + " telnet utf8"}});
    fossil_peers::child_guard door_process(pid);
    ASSERT_TRUE(fossil_peers::wait_listening(tcp));
    tmux_terminal term(dir, "telnet 127.0.0.1 " + std::to_string(tcp), true);
    auto shown = term.rows_once("Ende");
    ASSERT_GE(shown.size(), 2u);
    const std::u32string row1 = cells_of(shown[0]), row2 = cells_of(shown[1]);
    ASSERT_GE(row1.size(), 33u);
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(row1[i], cp437::to_unicode(static_cast<std::uint8_t>(first[i]))) << "column " << i + 1;
    EXPECT_EQ(row1.substr(29, 4), U"Ende");  // every glyph took one cell
    ASSERT_GE(row2.size(), 5u);
    EXPECT_EQ(row2.substr(1, 4), U"╔══╗");
    ASSERT_TRUE(fossil_peers::wait_for_file(ready));
    // ü is 81h; the euro sign has no place in the code page and the arrow's place is Ctrl-X:
    // both come as nothing, and the key after them comes as it is.
    term.keys("ü€↑x");
    EXPECT_EQ(door_process.finish(), 0);
    EXPECT_EQ(file_text(keys), "129\n120\n");
}

struct wire_case {
    const char* name;
    std::string words;     // after the device in the setting
    std::string expected;  // what the door's text becomes on the line
};

void PrintTo(const wire_case& c, std::ostream* os) { *os << c.name; }

class fossil_door_wire : public ::testing::TestWithParam<wire_case> {};

// The same door on the same kind of line, with and without the word, byte for byte.
TEST_P(fossil_door_wire, the_door_text_on_the_line) {
    const wire_case& c = GetParam();
    fossil_peers::pty_pair pty;
    const std::string text =
        "\xB2\xB1\xB0 Gr\x81\xE1"
        "e\x07\x08\t\x01\x7F\xFF";
    pid_t pid = fossil_peers::spawn(door(),
                                    {"init", "1", "str", "1", "2", text, "14", "0", "raw",
                                     "\x1b[2J\x1b"
                                     "7\xDB",
                                     "hold"},
                                    {{"ORBIT_COM1", "serial " + pty.slave + c.words}});
    const std::string expected = "ats0=1\r\x1b[02;01H\x1b[1;33;40m" + c.expected;
    EXPECT_EQ(read_count(pty.master, expected.size()) + read_quiet(pty.master, 300), expected);
    kill(pid, SIGTERM);
    EXPECT_EQ(fossil_peers::wait_child(pid), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(with_and_without_utf8, fossil_door_wire,
                         ::testing::Values(wire_case{"code_page_437", "",
                                                     "\xB2\xB1\xB0 Gr\x81\xE1"
                                                     "e\x07\x08\t\x01\x7F\xFF\x1b[2J\x1b"
                                                     "7\xDB"},
                                           wire_case{"utf8", " utf8",
                                                     "▓▒░ Grüße\x07\x08\t☺⌂\u00A0\x1b[2J\x1b"
                                                     "7█"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
