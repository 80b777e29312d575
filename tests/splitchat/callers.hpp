// What the chat's tests at real terminals share: a swap file made by the setup program, its
// records as they stand, tmux as the callers' screens, and four callers on four lines.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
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
using test_support::bin_path;
using test_support::run_program;

std::string cp437_term() { return CP437_TERM; }

void make_swap(const test_support::temp_dir& dir) {
    auto r = run_program("splitsetup", {dir.str() + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
}

[[maybe_unused]] formats::swap_typ record(const std::string& file, int writer, int reader) {
    auto bytes = test_support::read_bytes(file);
    formats::swap_typ rec{};
    std::size_t at = static_cast<std::size_t>(
        formats::swap_position(static_cast<std::uint8_t>(writer), static_cast<std::uint8_t>(reader)));
    if (at + sizeof rec <= bytes.size()) std::memcpy(&rec, bytes.data() + at, sizeof rec);
    return rec;
}

class tmux_server {
public:
    explicit tmux_server(const test_support::temp_dir& dir)
        : socket_((dir / "tmux.sock").string()), conf_((dir / "tmux.conf").string()) {
        test_support::write_text(conf_, "set -g status off\nset -g default-terminal screen\n");
    }
    ~tmux_server() { run({"kill-server"}); }
    void start(const std::string& name, const std::string& command, int height = 25) {
        run({"new-session", "-d", "-s", name, "-x", "80", "-y", std::to_string(height), command});
    }
    void type(const std::string& name, const std::string& text) { run({"send-keys", "-t", name, "-l", text}); }
    void key(const std::string& name, const std::string& k) { run({"send-keys", "-t", name, k}); }
    // The program that the session's shell runs (the door, while it runs).
    pid_t program(const std::string& name) {
        auto r = run({"display-message", "-p", "-t", name, "#{pane_pid}"});
        const std::string shell = r.out.substr(0, r.out.find('\n'));
        std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
        pid_t pid = 0;
        children >> pid;
        return pid;
    }
    std::vector<std::string> rows(const std::string& name) {
        auto r = run({"capture-pane", "-p", "-t", name});
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        out.resize(25);
        return out;
    }

private:
    test_support::run_result run(std::vector<std::string> args) {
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
        if (!test_support::have_tool("tmux") || !test_support::have_tool("telnet"))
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

    void join(int l, bool call = true) {
        const std::string d = dir.str() + "/";
        const std::string port = l == 4 ? "tcp-listen 127.0.0.1:" + std::to_string(tcp) + " telnet utf8"
                                        : "pty " + d + "line" + std::to_string(l);
        tmux.start(local(l),
                   "ORBIT_COM" + std::to_string(l) + "='" + port + "' " + bin_path("splitchat") + " " +
                       std::to_string(l) + " 0 " + d + " " + std::to_string(l) + " 24 " + names[l] + "; echo $? > " + d +
                       "exit" + std::to_string(l) + "; sleep 60",
                   local_height);
        if (call) call_in(l);
    }

    // The caller of line l comes on the line (before the door has set it up, or long after).
    void call_in(int l) {
        const std::string d = dir.str() + "/";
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
        test_support::wait_until([&] {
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

    test_support::temp_dir dir;
    int local_height = 25;  // rows of the local screens
    tmux_server tmux{dir};
    int tcp = 0;
};

}  // namespace
