// splitchat as real processes: its command line, a missing swap file, a caller gone for good, and four callers in tmux.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "formats/swap.hpp"
#include "tests/fossil/peers.hpp"
#include "tests/support/test_support.hpp"

namespace {

using fossil_peers::read_quiet;
using testing_support::bin_path;
using testing_support::run_program;

std::string cp437_term() { return std::string(ORBIT_BIN) + "/../tests/cp437_term"; }

void make_swap(const testing_support::temp_dir& dir) {
    auto r = run_program("splitsetup", {dir.str() + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

formats::swap_typ record(const std::string& file, int writer, int reader) {
    auto bytes = testing_support::read_bytes(file);
    formats::swap_typ rec{};
    std::size_t at = static_cast<std::size_t>(formats::swap_position(static_cast<std::uint8_t>(writer), static_cast<std::uint8_t>(reader)));
    if (at + sizeof rec <= bytes.size()) std::memcpy(&rec, bytes.data() + at, sizeof rec);
    return rec;
}

struct usage_case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* first_line;
};

void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

class splitchat_usage : public ::testing::TestWithParam<usage_case> {};

// Refused before the swap file or the line is touched.
TEST_P(splitchat_usage, is_refused_before_anything_is_opened) {
    const usage_case& c = GetParam();
    testing_support::temp_dir dir;
    fossil_peers::pty_pair pty;
    std::vector<std::string> args = c.args;
    auto in_dir = [&](std::string s) {
        if (auto at = s.find("DIR/"); at != std::string::npos) s.replace(at, 3, dir.str());
        return s;
    };
    for (auto& a : args) a = in_dir(a);
    auto r = run_program("splitchat", args, {}, {{"ORBIT_COM1", "serial " + pty.slave}});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n', 1) + 1), in_dir(c.first_line));
    EXPECT_EQ(read_quiet(pty.master, 200), "") << "the line stays untouched";
}

INSTANTIATE_TEST_SUITE_P(
    lines, splitchat_usage,
    ::testing::Values(
        usage_case{"five_arguments", {"1", "0", "DIR/", "1", "24"}, 0, "\nFehlerhafte Anzahl von Argumenten !!!\n"},
        usage_case{"rows_0", {"1", "0", "DIR/", "1", "0", "Hans"}, 2, "Aufruf: splitchat Port Nummer Swappfad Linie(1-4) Zeilen(1-50) Name ...\n"},
        usage_case{"rows_51", {"1", "0", "DIR/", "1", "51", "Hans"}, 2, "Aufruf: splitchat Port Nummer Swappfad Linie(1-4) Zeilen(1-50) Name ...\n"},
        usage_case{"line_0", {"1", "0", "DIR/", "0", "24", "Hans"}, 2, "Aufruf: splitchat Port Nummer Swappfad Linie(1-4) Zeilen(1-50) Name ...\n"},
        usage_case{"line_5", {"1", "0", "DIR/", "5", "24", "Hans"}, 2, "Aufruf: splitchat Port Nummer Swappfad Linie(1-4) Zeilen(1-50) Name ...\n"},
        usage_case{"no_swap_file", {"1", "0", "DIR/", "1", "24", "Hans"}, 1,
                   "Die Swapdatei DIR/ch_swap.krl kann nicht ge\xc3\xb6" "ffnet werden (DOS-Fehler 2) !\n"},
        usage_case{"no_swap_directory", {"1", "0", "DIR/fehlt/", "1", "24", "Hans"}, 1,
                   "Die Swapdatei DIR/fehlt/ch_swap.krl kann nicht ge\xc3\xb6" "ffnet werden (DOS-Fehler 3) !\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(splitchat, answers_help_and_version) {
    auto r = run_program("splitchat", {"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("splitchat"), std::string::npos);
    r = run_program("splitchat", {"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("SWAPPFAD"), std::string::npos);
}

// A caller who is gone for the grace time: the copy leaves as Ctrl-X would and ends normally,
// and the other copy redraws without it. A short drop is no reason to leave.
TEST(splitchat, a_caller_gone_for_good_leaves_the_chat) {
    testing_support::temp_dir dir;
    make_swap(dir);
    const std::string file = (dir / "ch_swap.krl").string();
    fossil_peers::pty_pair one, two;
    std::map<std::string, std::string> env{{"ORBIT_CARRIER_SECONDS", "3"}};
    env["ORBIT_COM1"] = "serial " + one.slave;
    pid_t first = fossil_peers::spawn(bin_path("splitchat"), {"1", "0", dir.str() + "/", "1", "24", "Hans"}, env);
    env.erase("ORBIT_COM1");
    env["ORBIT_COM2"] = "serial " + two.slave;
    pid_t second = fossil_peers::spawn(bin_path("splitchat"), {"2", "0", dir.str() + "/", "2", "24", "Erika"}, env);
    testing_support::wait_until([&] { return record(file, 2, 1).state == formats::swap_joined; });
    ASSERT_EQ(record(file, 2, 1).state, formats::swap_joined);
    std::string seen = fossil_peers::read_until(one.master, "Erika");
    EXPECT_NE(seen.find("Erika"), std::string::npos);
    two.close_master();
    EXPECT_EQ(fossil_peers::wait_child(second, 60000), 0);
    EXPECT_EQ(record(file, 2, 1).state, formats::swap_left);
    EXPECT_EQ(record(file, 2, 2).state, formats::swap_left);
    // The other copy goes on alone: its screen is one window again.
    // The redraw begins with the clear; what came before it belongs to the two-window screen.
    auto redrawn = [](const std::string& s) {
        const auto clear = s.find("\x1b[2J");
        return clear == std::string::npos ? std::string() : s.substr(clear);
    };
    seen = redrawn(fossil_peers::read_until(one.master, [&](const std::string& s) {
        return redrawn(s).find("\x1b[24;01H") != std::string::npos;
    }));
    EXPECT_NE(seen.find("\x1b[24;01H"), std::string::npos);
    EXPECT_EQ(seen.find("Erika"), std::string::npos);
    fossil_peers::write_str(one.master, "\x18");
    EXPECT_EQ(fossil_peers::wait_child(first, 60000), 0);
    EXPECT_EQ(record(file, 1, 1).state, formats::swap_left);
}

struct name_case {
    const char* name;
    std::vector<std::string> words;
    std::string stored;  // code page 437
};

void PrintTo(const name_case& c, std::ostream* os) { *os << c.name; }

class splitchat_names : public ::testing::TestWithParam<name_case> {};

// The name words joined with single blanks, cut to 40 after each word, then the last character
// dropped; what the copy writes into its records.
TEST_P(splitchat_names, are_joined_and_cut) {
    const name_case& c = GetParam();
    testing_support::temp_dir dir;
    make_swap(dir);
    const std::string file = (dir / "ch_swap.krl").string();
    fossil_peers::pty_pair pty;
    std::vector<std::string> args{"1", "0", dir.str() + "/", "1", "24"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    pid_t pid = fossil_peers::spawn(bin_path("splitchat"), args, {{"ORBIT_COM1", "serial " + pty.slave}});
    testing_support::wait_until([&] { return record(file, 1, 1).state == formats::swap_joined; });
    EXPECT_EQ(record(file, 1, 1).name.str(), c.stored);
    EXPECT_EQ(record(file, 1, 3).name.str(), c.stored) << "the others read it from the record for them";
    read_quiet(pty.master, 300);
    fossil_peers::write_str(pty.master, "\x18");
    EXPECT_EQ(fossil_peers::wait_child(pid, 60000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    words, splitchat_names,
    ::testing::Values(name_case{"two_words", {"Hans", "Meier"}, "Hans Meier"},
                      name_case{"umlaut", {"J\xc3\xbcrgen"}, "J\x81rgen"},
                      name_case{"forty_characters", {std::string(20, 'a'), std::string(19, 'b')},
                                std::string(20, 'a') + " " + std::string(18, 'b')},
                      name_case{"longer", {std::string(30, 'x'), "Meier", "Schmidt"}, std::string(30, 'x') + " Meier Sc"}),
    [](const auto& info) { return std::string(info.param.name); });

// The mailbox ends a copy with a signal: it leaves the chat on its way out.
TEST(splitchat, a_copy_ended_by_a_signal_leaves_the_chat) {
    testing_support::temp_dir dir;
    make_swap(dir);
    const std::string file = (dir / "ch_swap.krl").string();
    fossil_peers::pty_pair pty;
    pid_t pid = fossil_peers::spawn(bin_path("splitchat"), {"3", "0", dir.str() + "/", "3", "24", "Hans"},
                                    {{"ORBIT_COM3", "serial " + pty.slave}});
    testing_support::wait_until([&] { return record(file, 3, 1).state == formats::swap_joined; });
    ASSERT_EQ(record(file, 3, 1).state, formats::swap_joined);
    read_quiet(pty.master, 300);
    kill(pid, SIGTERM);
    EXPECT_EQ(fossil_peers::wait_child(pid, 60000), 128 + SIGTERM);
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(record(file, 3, r).state, formats::swap_left) << "record for line " << r;
}

// --- four callers on four lines, each on a terminal of its own ---------------------------------

class tmux_server {
public:
    explicit tmux_server(const testing_support::temp_dir& dir)
        : socket_((dir / "tmux.sock").string()), conf_((dir / "tmux.conf").string()) {
        testing_support::write_text(conf_, "set -g status off\nset -g default-terminal screen\n");
    }
    ~tmux_server() { run({"kill-server"}); }
    void start(const std::string& name, const std::string& command) {
        run({"new-session", "-d", "-s", name, "-x", "80", "-y", "25", command});
    }
    void type(const std::string& name, const std::string& text) { run({"send-keys", "-t", name, "-l", text}); }
    void key(const std::string& name, const std::string& k) { run({"send-keys", "-t", name, k}); }
    std::vector<std::string> rows(const std::string& name) {
        auto r = run({"capture-pane", "-p", "-t", name});
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        out.resize(25);
        return out;
    }

private:
    testing_support::run_result run(std::vector<std::string> args) {
        std::vector<std::string> all{"-S", socket_, "-f", conf_};
        all.insert(all.end(), args.begin(), args.end());
        return run_program("/usr/bin/tmux", all, {}, {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}});
    }
    std::string socket_, conf_;
};

// The first `n` characters of a screen row (as code points, the bars being UTF-8).
std::string row_start(const std::string& row, std::size_t n) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < row.size() && chars < n; ++i) {
        out += row[i];
        if (i + 1 == row.size() || (static_cast<unsigned char>(row[i + 1]) & 0xC0) != 0x80) ++chars;
    }
    return out;
}

// tmux gives a row without its trailing blanks.
std::string rstrip(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class four_callers : public ::testing::Test {
protected:
    const std::vector<std::string> names{"", "Anna Alt", "Bert", "Cleo", "Dirk"};
    // Window tops with rows 24 for 1 to 4 participants; the last window ends at row 24.
    const std::vector<std::vector<int>> tops{{}, {1}, {1, 12}, {1, 8, 16}, {1, 6, 12, 18}};

    void SetUp() override {
        if (!testing_support::have_tool("tmux") || !testing_support::have_tool("telnet"))
            GTEST_SKIP() << "tmux or telnet not installed";
        make_swap(dir);
        tcp = fossil_peers::free_tcp_port();
    }

    std::string caller(int l) { return "call" + std::to_string(l); }
    std::string local(int l) { return "local" + std::to_string(l); }
    std::vector<std::string> screens(int n) {
        std::vector<std::string> s;
        for (int l = 1; l <= n; ++l) {
            s.push_back(caller(l));
            s.push_back(local(l));
        }
        return s;
    }

    void join(int l) {
        const std::string d = dir.str() + "/";
        const std::string port = l == 4 ? "tcp-listen 127.0.0.1:" + std::to_string(tcp) + " telnet utf8" : "pty " + d + "line" + std::to_string(l);
        tmux.start(local(l), "ORBIT_COM" + std::to_string(l) + "='" + port + "' " + bin_path("splitchat") + " " +
                                 std::to_string(l) + " 0 " + d + " " + std::to_string(l) + " 24 " + names[l] +
                                 "; echo $? > " + d + "exit" + std::to_string(l) + "; sleep 60");
        // The caller is on the line before the door has set it up (it raises DTR for two seconds).
        if (l == 4) {
            ASSERT_TRUE(fossil_peers::wait_listening(tcp, 30000));
            tmux.start(caller(l), "telnet 127.0.0.1 " + std::to_string(tcp));
        } else {
            ASSERT_TRUE(fossil_peers::wait_for_file(d + "line" + std::to_string(l)));
            tmux.start(caller(l), cp437_term() + " " + d + "line" + std::to_string(l));
        }
    }

    // The exit code the shell wrote for line l's copy, once its line is complete.
    std::string exit_code_of(int l) {
        const std::string file = dir.str() + "/exit" + std::to_string(l);
        testing_support::wait_until([&] {
            const std::string t = fossil_peers::file_text(file);
            return !t.empty() && t.back() == '\n';
        });
        return fossil_peers::file_text(file);
    }

    // Waits until every screen satisfies `ok`; reports the first that does not.
    void expect_screens(const std::vector<std::string>& which,
                        const std::function<std::string(const std::string&, const std::vector<std::string>&)>& check,
                        int timeout_ms = 60000) {
        // One time limit for all of them, so a broken picture fails quickly everywhere.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (const auto& s : which) {
            std::string problem;
            for (;;) {
                problem = check(s, tmux.rows(s));
                if (problem.empty() || std::chrono::steady_clock::now() > end) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::string dump;
            for (const auto& r : tmux.rows(s)) dump += r + "\n";
            EXPECT_EQ(problem, "") << "screen " << s << ":\n" << dump;
        }
    }

    // The layout of n participants (lines 1 to n in window order) as copy `own` draws it.
    std::string layout_problem(const std::string& screen, const std::vector<std::string>& rows, int n) {
        const int own = screen.back() - '0';
        int hot = 0;
        for (int k = 1; k <= n; ++k) {
            const std::string& row = rows[static_cast<std::size_t>(tops[n][k - 1] - 1)];
            if (rstrip(row_start(row, 20)) != names[k]) return "no name bar for " + names[k];
            if (row_start(row, 21).substr(20) != "\xe2\x96\x93") return "no bar behind " + names[k];
            std::string label;
            if (k != own) label = std::string("CTRL-") + static_cast<char>('A' + hot++);
            bool has_label = row.find("CTRL-") != std::string::npos;
            if (label.empty() == has_label) return "wrong hot key on the bar of " + names[k];
            if (!label.empty() && row.find(label) == std::string::npos) return "no " + label + " for " + names[k];
        }
        if (rstrip(row_start(rows[23], 20)) != "Ende mit CTRL-X") return "no hint bar at row 24";
        return "";
    }

    // Where a text stands: the row (1-based), or 0; -1 when it stands more than once.
    static int row_of(const std::vector<std::string>& rows, const std::string& text) {
        int found = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            for (std::size_t at = rows[r].find(text); at != std::string::npos; at = rows[r].find(text, at + 1)) {
                if (found) return -1;
                found = static_cast<int>(r) + 1;
            }
        }
        return found;
    }

    testing_support::temp_dir dir;
    tmux_server tmux{dir};
    int tcp = 0;
};

TEST_F(four_callers, join_chat_name_each_other_and_leave) {
    for (int n = 1; n <= 4; ++n) {
        join(n);
        expect_screens(screens(n), [&](const std::string& s, const std::vector<std::string>& rows) {
            return layout_problem(s, rows, n);
        });
        if (n == 2) {
            // Ctrl-B with one other participant shown names nobody.
            tmux.key(caller(1), "C-b");
            tmux.type(caller(1), "b?");
            expect_screens(screens(2), [&](const std::string&, const std::vector<std::string>& rows) {
                if (row_of(rows, "b?") != 2) return std::string("b? not in row 2");
                if (rows[1].find("Bert:") != std::string::npos) return std::string("a name was sent");
                return std::string();
            });
            tmux.key(caller(1), "C-h");
            tmux.key(caller(1), "C-h");
        }
    }

    // Everybody types at the same time.
    // The telnet caller's terminal speaks UTF-8; its umlauts are keys of the chat too.
    for (int l = 1; l <= 4; ++l) tmux.type(caller(l), "Zeile von " + std::to_string(l) + (l == 4 ? " Gr\xc3\xbc\xc3\x9f" "e" : ""));
    for (int l = 1; l <= 4; ++l) tmux.key(caller(l), "Enter");
    expect_screens(screens(4), [&](const std::string&, const std::vector<std::string>& rows) {
        for (int l = 1; l <= 4; ++l) {
            int r = row_of(rows, "Zeile von " + std::to_string(l));
            if (r <= 0) return "Zeile von " + std::to_string(l) + (r < 0 ? " twice" : " missing");
            if (r != tops[4][l - 1] + 1) return "Zeile von " + std::to_string(l) + " in row " + std::to_string(r);
        }
        if (row_of(rows, "Zeile von 4 Gr\xc3\xbc\xc3\x9f" "e") != 19) return std::string("the umlauts are lost");
        return std::string();
    });

    // Line 2: backspace, the 80th character, and a return in the last text row (rows 7 to 11).
    tmux.type(caller(2), "abx");
    tmux.key(caller(2), "C-h");
    tmux.type(caller(2), "c");
    tmux.key(caller(2), "Enter");
    const std::string eighty = std::string(79, '=') + "|";
    tmux.type(caller(2), eighty + "rest");
    tmux.key(caller(2), "Enter");
    tmux.type(caller(2), "vorletzte");
    tmux.key(caller(2), "Enter");
    tmux.type(caller(2), "letzte");
    expect_screens(screens(4), [&](const std::string& s, const std::vector<std::string>& rows) {
        // Rows 7 to 11 after one scroll: abc, the full line, rest, vorletzte, letzte.
        if (rstrip(rows[6]) != "abc") return std::string("row 7: ") + rows[6];
        if (rows[7] != eighty) return std::string("row 8: ") + rows[7];
        if (rstrip(rows[8]) != "rest") return std::string("row 9: ") + rows[8];
        if (rstrip(rows[9]) != "vorletzte") return std::string("row 10: ") + rows[9];
        if (rstrip(rows[10]) != "letzte") return std::string("row 11: ") + rows[10];
        if (row_of(rows, "Zeile von 2") != 0) return std::string("the first line has not scrolled away");
        return layout_problem(s, rows, 4);
    });

    // Ctrl-B on line 1: the participant with hot key B there is Cleo (A is Bert).
    tmux.key(caller(1), "C-b");
    tmux.type(caller(1), "hallo");
    expect_screens(screens(4), [&](const std::string&, const std::vector<std::string>& rows) {
        int r = row_of(rows, "Cleo: hallo");
        return r == 3 ? std::string() : "Cleo: hallo in row " + std::to_string(r);
    });

    // Dirk leaves with Ctrl-X; the others redraw with three windows.
    tmux.key(caller(4), "C-x");
    EXPECT_EQ(exit_code_of(4), "0\n");
    std::vector<std::string> rest;
    for (int l = 1; l <= 3; ++l) {
        rest.push_back(caller(l));
        rest.push_back(local(l));
    }
    expect_screens(rest, [&](const std::string& s, const std::vector<std::string>& rows) {
        if (row_of(rows, "Dirk") != 0) return std::string("Dirk still shown");
        // Lines kept in the buffers come back in the new windows.
        if (row_of(rows, "Cleo: hallo") != 3) return std::string("window 1 lost its lines");
        return layout_problem(s, rows, 3);
    });
    for (int l = 1; l <= 3; ++l) tmux.key(caller(l), "C-x");
    for (int l = 1; l <= 3; ++l) {
        EXPECT_EQ(exit_code_of(l), "0\n");
    }
}

}  // namespace
