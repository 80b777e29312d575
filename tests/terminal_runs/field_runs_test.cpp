// The writing programs as a sysop meets them: real sizes on a real terminal, two runs on the same
// files at once, and a run killed with SIGKILL in the middle followed by the rerun.
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tests/terminal_runs/pty_run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::bin_path;
using test_support::read_bytes;
using test_support::temp_dir;

// The process number of a running child of this test with the given command name, or 0.
pid_t child_named(const std::string& name) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid_text = e.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (comm == name && ppid == static_cast<long>(::getpid()) && state != 'Z') return std::stoi(pid_text);
    }
    return 0;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Kills the named child once the terminal has shown the text `times` times; reports whether it
// did.
struct kill_on_text {
    std::string program, text;
    std::size_t times = 1;
    bool done = false;
    std::string operator()(const std::string& output) {
        if (!done && occurrences(output, text) >= times) {
            if (pid_t p = child_named(program)) {
                ::kill(p, SIGKILL);
                done = true;
            }
        }
        return {};
    }
};

std::int32_t le32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return static_cast<std::int32_t>(v);
}

// The message numbers of an index, in its order.
std::vector<std::int32_t> index_numbers(const fs::path& idx) {
    const auto b = read_bytes(idx);
    std::vector<std::int32_t> n;
    for (std::size_t at = 0; at + 185 <= b.size(); at += 185) n.push_back(le32_at(b, at + 180));
    return n;
}

std::int32_t info_counter(const fs::path& info) { return le32_at(read_bytes(info), 94); }

std::vector<std::string> hidden_leftovers(const fs::path& dir) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(".orbit-", 0) == 0) left.push_back(n);
    }
    return left;
}

pty_testing::pty_run hdrtab_on_terminal(const fs::path& dir) {
    pty_testing::pty_run run;
    run.program = bin_path("hdrtab");
    run.args = {dir.string()};
    run.timeout = std::chrono::seconds(300);
    return run;
}

TEST(field_runs, hdrtab_killed_mid_run_keeps_the_old_index_and_the_rerun_numbers_on) {
    temp_dir d;
    const int count = 40000;
    ASSERT_EQ(test_support::run_program(GEN_MSGBASE, {d.str(), std::to_string(count)}).exit_code, 0);
    auto first = pty_testing::run(hdrtab_on_terminal(d.path()));
    ASSERT_EQ(first.exit_code, 0);
    const auto before = read_bytes(d / "mails.idx");
    ASSERT_EQ(before.size(), std::size_t{185} * count);

    auto killed_run = hdrtab_on_terminal(d.path());
    kill_on_text killer{"hdrtab", "Bearbeite Nr.: 15000"};
    killed_run.on_output = std::ref(killer);
    auto killed = pty_testing::run(killed_run);
    ASSERT_TRUE(killer.done) << "the run ended before it could be killed";
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
    EXPECT_EQ(read_bytes(d / "mails.idx"), before) << "a killed run changed the index in place";
    const std::int32_t after_kill = info_counter(d / "info.dat");
    EXPECT_GT(after_kill, count + 1) << "the killed run took no numbers";

    auto rerun = pty_testing::run(hdrtab_on_terminal(d.path()));
    EXPECT_EQ(rerun.exit_code, 0);
    EXPECT_TRUE(rerun.modes_restored);
    EXPECT_TRUE(hidden_leftovers(d.path()).empty()) << "the killed run's scratch file stays";
    const auto n = index_numbers(d / "mails.idx");
    ASSERT_EQ(n.size(), std::size_t(count));
    // The rerun numbers on from where the killed run stopped: nothing numbered twice.
    EXPECT_GE(n.front(), after_kill);
    for (std::size_t i = 1; i < n.size(); ++i) ASSERT_EQ(n[i], n[i - 1] + 1) << "at record " << i;
    EXPECT_EQ(info_counter(d / "info.dat"), n.back() + 1);
}

TEST(field_runs, two_hdrtab_runs_on_one_base_at_once_give_every_number_once) {
    temp_dir d;
    const int count = 30000;
    ASSERT_EQ(test_support::run_program(GEN_MSGBASE, {d.str(), std::to_string(count)}).exit_code, 0);
    auto a = std::async(std::launch::async, [&] { return pty_testing::run(hdrtab_on_terminal(d.path())); });
    auto b = std::async(std::launch::async, [&] { return pty_testing::run(hdrtab_on_terminal(d.path())); });
    const auto ra = a.get(), rb = b.get();
    EXPECT_EQ(ra.exit_code, 0);
    EXPECT_EQ(rb.exit_code, 0);
    EXPECT_TRUE(ra.modes_restored);
    EXPECT_TRUE(rb.modes_restored);
    // Both runs numbered every message; the counter went up once per message of each.
    EXPECT_EQ(info_counter(d / "info.dat"), 1 + 2 * count);
    const auto n = index_numbers(d / "mails.idx");
    ASSERT_EQ(n.size(), std::size_t(count));
    const std::set<std::int32_t> distinct(n.begin(), n.end());
    EXPECT_EQ(distinct.size(), n.size());
    EXPECT_TRUE(*distinct.begin() >= 1 && *distinct.rbegin() <= 2 * count);
    EXPECT_TRUE(hidden_leftovers(d.path()).empty());
}

TEST(field_runs, acctmig_killed_mid_run_keeps_the_old_user_file_and_the_rerun_finishes) {
    temp_dir d;
    const int count = 6000;
    auto made = pty_testing::acctmig_on(d, count);
    ASSERT_TRUE(made) << "the users could not be made";
    pty_testing::pty_run run = *made;
    run.timeout = std::chrono::seconds(300);
    ASSERT_EQ(pty_testing::run(run).exit_code, 0);
    const auto before = read_bytes(d / "mail" / "users.dat");
    ASSERT_EQ(before.size(), std::size_t{7635} * count);
    // A changed byte tells the old file from a new one.
    {
        std::fstream f(d / "mail" / "users.dat", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(7635 * 10 + 1);
        f.put('#');
    }
    const auto marked = read_bytes(d / "mail" / "users.dat");

    auto killed_run = run;
    kill_on_text killer{"acctmig", "Bearbeite User Nr.: ", 500};
    killed_run.on_output = std::ref(killer);
    auto killed = pty_testing::run(killed_run);
    ASSERT_TRUE(killer.done) << "the run ended before it could be killed";
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
    EXPECT_EQ(read_bytes(d / "mail" / "users.dat"), marked) << "a killed run changed users.dat";

    auto rerun = pty_testing::run(run);
    EXPECT_EQ(rerun.exit_code, 0) << pty_testing::without_sequences(rerun.output).substr(0, 400);
    EXPECT_TRUE(rerun.modes_restored);
    EXPECT_EQ(read_bytes(d / "mail" / "users.dat"), before);
    EXPECT_TRUE(hidden_leftovers(d / "mail").empty()) << "the killed run left its files behind";
}

// Several sources imported into one area at the same moment: every entry arrives once, the
// count matches the catalogue's length, and every listed file lies in the area.
TEST(field_runs, three_listimports_into_one_area_at_once_lose_nothing) {
    temp_dir d;
    const int sources = 3, per_source = 400;
    ASSERT_EQ(
        test_support::run_program(test_support::kernel_program, {d.str(), "area", (d / "area").string()}).exit_code, 0);
    for (int s = 0; s < sources; ++s) {
        const fs::path src = d / ("src" + std::to_string(s));
        fs::create_directory(src);
        std::ofstream list(src / "files.bbs", std::ios::binary);
        for (int i = 0; i < per_source; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "Q%dF%04d.TXT", s, i);
            std::ofstream(src / name, std::ios::binary) << std::string(100 + i, 'a' + s);
            list << name << " Datei " << i << " aus Quelle " << s << "\r\n";
        }
    }
    std::vector<std::future<test_support::run_result>> runs;
    for (int s = 0; s < sources; ++s) {
        runs.push_back(std::async(std::launch::async, [&, s] {
            const std::string input = (d / ("src" + std::to_string(s))).string() + "\n" + (d / "area").string() +
                                      "\nSysop\n";
            return test_support::run_program("listimport", {}, input, {{"ORBIT_CLOCK", "1996-03-24 10:30:00"}});
        }));
    }
    for (auto& r : runs) {
        const auto res = r.get();
        EXPECT_EQ(res.exit_code, 0) << res.out.substr(res.out.size() > 600 ? res.out.size() - 600 : 0) << res.err;
    }
    const auto cat = read_bytes(d / "area" / "files.dat");
    const std::size_t total = std::size_t{sources} * per_source;
    ASSERT_EQ(cat.size(), 107 + 345 * total);
    EXPECT_EQ(cat[0] | (cat[1] << 8), int(total));
    // Each entry starts with its name as a string of up to 12 characters.
    std::set<std::string> names;
    for (std::size_t at = 107; at < cat.size(); at += 345) {
        const std::size_t len = std::min<std::size_t>(cat[at], 12);
        names.insert(std::string(cat.begin() + at + 1, cat.begin() + at + 1 + len));
    }
    EXPECT_EQ(names.size(), total);
    for (const auto& n : names) EXPECT_TRUE(fs::exists(d / "area" / n)) << n;
    EXPECT_TRUE(hidden_leftovers(d / "area").empty());
}

}  // namespace
