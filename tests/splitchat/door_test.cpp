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
#include "tests/splitchat/callers.hpp"
#include "tests/support/test_support.hpp"
#include "units/chat/chat.hpp"

namespace {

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
    test_support::temp_dir dir;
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
        usage_case{"rows_0",
                   {"1", "0", "DIR/", "1", "0", "Hans"},
                   2,
                   "Aufruf: splitchat Port Nummer Swappfad Linie(1-4) Zeilen(1-50) Name ...\n"},
        usage_case{"rows_51",
                   {"1", "0", "DIR/", "1", "51", "Hans"},
                   2,
                   "Aufruf: splitchat Port Nummer Swappfad Linie(1-4) Zeilen(1-50) Name ...\n"},
        usage_case{"line_0",
                   {"1", "0", "DIR/", "0", "24", "Hans"},
                   2,
                   "Aufruf: splitchat Port Nummer Swappfad Linie(1-4) Zeilen(1-50) Name ...\n"},
        usage_case{"line_5",
                   {"1", "0", "DIR/", "5", "24", "Hans"},
                   2,
                   "Aufruf: splitchat Port Nummer Swappfad Linie(1-4) Zeilen(1-50) Name ...\n"},
        usage_case{"no_swap_file",
                   {"1", "0", "DIR/", "1", "24", "Hans"},
                   1,
                   "Die Swapdatei DIR/ch_swap.krl kann nicht ge\xc3\xb6"
                   "ffnet werden (DOS-Fehler 2) !\n"},
        usage_case{"no_swap_directory",
                   {"1", "0", "DIR/fehlt/", "1", "24", "Hans"},
                   1,
                   "Die Swapdatei DIR/fehlt/ch_swap.krl kann nicht ge\xc3\xb6"
                   "ffnet werden (DOS-Fehler 3) !\n"}),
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
    test_support::temp_dir dir;
    make_swap(dir);
    const std::string file = (dir / "ch_swap.krl").string();
    fossil_peers::pty_pair one, two;
    std::map<std::string, std::string> env{{"ORBIT_CARRIER_SECONDS", "3"}};
    env["ORBIT_COM1"] = "serial " + one.slave;
    pid_t first = fossil_peers::spawn(bin_path("splitchat"), {"1", "0", dir.str() + "/", "1", "24", "Hans"}, env);
    env.erase("ORBIT_COM1");
    env["ORBIT_COM2"] = "serial " + two.slave;
    pid_t second = fossil_peers::spawn(bin_path("splitchat"), {"2", "0", dir.str() + "/", "2", "24", "Erika"}, env);
    test_support::wait_until([&] { return record(file, 2, 1).state == formats::swap_joined; });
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

// A caller's name with escape sequences and control bytes reaches the other callers' lines
// as placeholders, never raw.
TEST(splitchat, control_bytes_in_a_name_never_reach_a_line_raw) {
    test_support::temp_dir dir;
    make_swap(dir);
    const std::string file = (dir / "ch_swap.krl").string();
    fossil_peers::pty_pair one, two;
    fossil_peers::child_guard first(
        fossil_peers::spawn(bin_path("splitchat"), {"1", "0", dir.str() + "/", "1", "24", "Evil\x1b]0;x\x07\x1b[5m"},
                            {{"ORBIT_COM1", "serial " + one.slave}}));
    fossil_peers::child_guard second(fossil_peers::spawn(bin_path("splitchat"),
                                                         {"2", "0", dir.str() + "/", "2", "24", "Erika"},
                                                         {{"ORBIT_COM2", "serial " + two.slave}}));
    const std::string seen = fossil_peers::read_until(two.master, "Evil\xfe]0;x\xfe\xfe[5m");
    EXPECT_NE(seen.find("Evil\xfe]0;x\xfe\xfe[5m"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\x1b]0;"), std::string::npos) << "an escape sequence of the name went out raw";
    EXPECT_EQ(seen.find('\x07'), std::string::npos) << "a bell of the name went out raw";
    EXPECT_EQ(seen.find("\x1b[5m"), std::string::npos);
    read_quiet(one.master, 300);
    fossil_peers::write_str(one.master, "\x18");
    fossil_peers::write_str(two.master, "\x18");
    EXPECT_EQ(first.finish(60000), 0);
    EXPECT_EQ(second.finish(60000), 0);
}

// A second copy for a line that a live copy holds ends with exit 1 and a message that names the
// line, and touches nothing: not the swap file, not its line. Once the first has ended, the
// line can be taken again.
TEST(splitchat, a_second_copy_for_a_held_line_is_refused) {
    test_support::temp_dir dir;
    make_swap(dir);
    const std::string file = (dir / "ch_swap.krl").string();
    fossil_peers::pty_pair one, two;
    fossil_peers::child_guard first(fossil_peers::spawn(bin_path("splitchat"),
                                                        {"1", "0", dir.str() + "/", "2", "24", "Hans"},
                                                        {{"ORBIT_COM1", "serial " + one.slave}}));
    test_support::wait_until([&] { return record(file, 2, 2).state == formats::swap_joined; });
    ASSERT_EQ(record(file, 2, 2).state, formats::swap_joined);
    read_quiet(one.master, 300);
    const auto before = test_support::read_bytes(file);
    auto r = run_program("splitchat", {"2", "0", dir.str() + "/", "2", "24", "Erika"}, {},
                         {{"ORBIT_COM2", "serial " + two.slave}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Auf Leitung 2 l\xc3\xa4uft schon ein Chat !\n");
    EXPECT_EQ(read_quiet(two.master, 200), "") << "the second line stays untouched";
    EXPECT_TRUE(test_support::read_bytes(file) == before) << "the swap file is untouched";
    fossil_peers::write_str(one.master, "\x18");
    EXPECT_EQ(first.finish(60000), 0);
    fossil_peers::child_guard again(fossil_peers::spawn(bin_path("splitchat"),
                                                        {"2", "0", dir.str() + "/", "2", "24", "Erika"},
                                                        {{"ORBIT_COM2", "serial " + two.slave}}));
    test_support::wait_until([&] { return record(file, 2, 2).name.str() == "Erika"; });
    EXPECT_EQ(record(file, 2, 2).name.str(), "Erika");
    read_quiet(two.master, 300);
    fossil_peers::write_str(two.master, "\x18");
    EXPECT_EQ(again.finish(60000), 0);
}

// The swap path is joined as splitsetup joins it: a directory without its separator names a
// file beside it, and the sysop is told so.
TEST(splitchat, a_directory_without_its_separator_is_told_where_the_file_is) {
    test_support::temp_dir dir;
    std::filesystem::create_directory(dir / "chat");
    fossil_peers::pty_pair pty;
    auto r = run_program("splitchat", {"1", "0", "chat", "1", "24", "Hans"}, {}, {{"ORBIT_COM1", "serial " + pty.slave}},
                         dir.path());
    EXPECT_EQ(r.exit_code, 1) << "chatch_swap.krl was never set up";
    EXPECT_EQ(r.err,
              "splitchat: chat is a directory, but the file used is chatch_swap.krl beside it; end the "
              "path with \"/\" (chat/) to put ch_swap.krl inside it\n");
}

// Copies that watch each other's locks still end on the mailbox's signal and leave on the way.
TEST(splitchat, copies_watching_each_other_end_on_a_signal_and_leave) {
    test_support::temp_dir dir;
    make_swap(dir);
    const std::string file = (dir / "ch_swap.krl").string();
    fossil_peers::pty_pair three, four;
    pid_t a = fossil_peers::spawn(bin_path("splitchat"), {"3", "0", dir.str() + "/", "3", "24", "Hans"},
                                  {{"ORBIT_COM3", "serial " + three.slave}});
    pid_t b = fossil_peers::spawn(bin_path("splitchat"), {"4", "0", dir.str() + "/", "4", "24", "Erika"},
                                  {{"ORBIT_COM4", "serial " + four.slave}});
    fossil_peers::read_until(three.master, "Erika");
    fossil_peers::read_until(four.master, "Hans");
    kill(a, SIGTERM);
    EXPECT_EQ(fossil_peers::wait_child(a, 60000), 128 + SIGTERM);
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(record(file, 3, r).state, formats::swap_left) << "record for line " << r;
    read_quiet(four.master, 300);
    kill(b, SIGHUP);
    EXPECT_EQ(fossil_peers::wait_child(b, 60000), 128 + SIGHUP);
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(record(file, 4, r).state, formats::swap_left) << "record for line " << r;
}

// --- a damaged swap file under running copies -------------------------------------------------

struct damage_case {
    const char* name;
    std::function<void(const std::string& file)> damage;
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

// Whether the record that `writer` holds for `reader` is whole, sealed by a copy with a lock.
bool sealed(const std::string& file, int writer, int reader) {
    formats::swap_typ rec = record(file, writer, reader);
    if (chat::tail_of(rec).magic != chat::marked) return false;
    formats::swap_typ again = rec;
    chat::tail_typ t = chat::tail_of(rec);
    chat::seal_with(again, t);
    return chat::tail_of(again).check == t.check && rec.state == formats::swap_joined;
}

// Garbage that looks like text: state 4, a name, a count, letters, our mark, a wrong check.
void plausible_garbage(const std::string& file) {
    std::vector<std::uint8_t> bytes(formats::swap_file_size, 0);
    for (int w = 1; w <= 4; ++w)
        for (int r = 1; r <= 4; ++r) {
            formats::swap_typ rec{};
            rec.state = formats::swap_joined;
            rec.name = std::string("MUELL");
            rec.from_line = static_cast<std::uint8_t>(w);
            rec.count = 300;
            for (int i = 0; i < 300; ++i) rec.data[i] = static_cast<std::uint8_t>("MUELL"[i % 5]);
            chat::seal_with(rec, {chat::marked, 77, 0, 0, 0, 0});
            rec.data[formats::swap_data_size - 1] ^= 0x5A;
            std::memcpy(bytes.data() +
                            formats::swap_position(static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(r)),
                        &rec, sizeof rec);
        }
    test_support::write_bytes(file, bytes);
}

class splitchat_damage : public ::testing::TestWithParam<damage_case> {};

// The characters a line brings, without the escape sequences that place and colour them.
std::string characters(const std::string& s) { return test_support::without_sequences(s); }

// What the line brings until `text` stands in its characters.
std::string read_text_until(int fd, const std::string& text) {
    return characters(fossil_peers::read_until(fd, [&](const std::string& s) {
        return characters(s).find(text) != std::string::npos;
    }));
}

// The swap file damaged under two running copies: each notices, writes its own records again
// and the chat goes on both ways; the damaged bytes are never shown as text.
TEST_P(splitchat_damage, is_mended_and_the_chat_goes_on) {
    test_support::temp_dir dir;
    make_swap(dir);
    const std::string file = (dir / "ch_swap.krl").string();
    fossil_peers::pty_pair one, two;
    fossil_peers::child_guard first(fossil_peers::spawn(bin_path("splitchat"),
                                                        {"1", "0", dir.str() + "/", "1", "24", "Hans"},
                                                        {{"ORBIT_COM1", "serial " + one.slave}}));
    fossil_peers::child_guard second(fossil_peers::spawn(bin_path("splitchat"),
                                                         {"2", "0", dir.str() + "/", "2", "24", "Erika"},
                                                         {{"ORBIT_COM2", "serial " + two.slave}}));
    fossil_peers::read_until(one.master, "Erika");
    fossil_peers::read_until(two.master, "Hans");
    fossil_peers::write_str(one.master, "vorher\r");
    ASSERT_NE(read_text_until(two.master, "vorher").find("vorher"), std::string::npos);
    read_quiet(one.master, 200);

    GetParam().damage(file);
    EXPECT_TRUE(test_support::wait_until([&] {
        return sealed(file, 1, 1) && sealed(file, 1, 2) && sealed(file, 2, 2) && sealed(file, 2, 1);
    })) << "the records were not mended";
    fossil_peers::write_str(one.master, "nachher\r");
    std::string seen_two = read_text_until(two.master, "nachher");
    EXPECT_NE(seen_two.find("nachher"), std::string::npos);
    fossil_peers::write_str(two.master, "zurueck\r");
    std::string seen_one = read_text_until(one.master, "zurueck");
    EXPECT_NE(seen_one.find("zurueck"), std::string::npos);
    seen_two += characters(read_quiet(two.master, 300));
    for (const auto* seen : {&seen_one, &seen_two})
        EXPECT_EQ(seen->find("MUELL"), std::string::npos) << "damage shown as text";
    fossil_peers::write_str(one.master, "\x18");
    fossil_peers::write_str(two.master, "\x18");
    EXPECT_EQ(first.finish(60000), 0);
    EXPECT_EQ(second.finish(60000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    kinds, splitchat_damage,
    ::testing::Values(
        damage_case{"random_bytes",
                    [](const std::string& file) {
                        std::vector<std::uint8_t> bytes(formats::swap_file_size);
                        std::uint32_t x = 12345;
                        for (auto& b : bytes) {
                            x = x * 1103515245u + 12345u;
                            b = static_cast<std::uint8_t>(x >> 24);
                        }
                        test_support::write_bytes(file, bytes);
                    }},
        damage_case{"plausible_garbage", plausible_garbage},
        damage_case{"cut_short", [](const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 1000), 0); }},
        damage_case{"cut_to_nothing", [](const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 0), 0); }},
        damage_case{"tail_word",
                    [](const std::string& file) {
                        // The acknowledgement word of line 2's record for line 1, and the check of line 1's own.
                        int fd = ::open(file.c_str(), O_WRONLY);
                        const std::uint8_t junk[4] = {0xDE, 0xAD, 0xBE, 0xEF};
                        const auto tail = static_cast<off_t>(offsetof(formats::swap_typ, data) + chat::text_room);
                        ASSERT_EQ(::pwrite(fd, junk, 4, formats::swap_position(2, 1) + tail + 16), 4);
                        ASSERT_EQ(::pwrite(fd, junk, 4, formats::swap_position(1, 1) + tail + 20), 4);
                        ::close(fd);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// The swap file removed under a running copy: nothing it writes reaches anyone, so it ends the
// chat with a message instead of going on silently alone.
TEST(splitchat, a_removed_swap_file_ends_the_chat_with_a_message) {
    test_support::temp_dir dir;
    make_swap(dir);
    const std::string file = (dir / "ch_swap.krl").string();
    fossil_peers::pty_pair one;
    fossil_peers::child_guard first(fossil_peers::spawn(bin_path("splitchat"),
                                                        {"1", "0", dir.str() + "/", "1", "24", "Hans"},
                                                        {{"ORBIT_COM1", "serial " + one.slave}}));
    fossil_peers::read_until(one.master, "Hans");
    ASSERT_EQ(::unlink(file.c_str()), 0);
    const std::string seen = read_text_until(one.master, "Chat ist beendet !");
    EXPECT_NE(seen.find("Die Swapdatei ist gel\x94scht worden, der Chat ist beendet !"), std::string::npos) << seen;
    EXPECT_EQ(first.finish(60000), 0);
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
    test_support::temp_dir dir;
    make_swap(dir);
    const std::string file = (dir / "ch_swap.krl").string();
    fossil_peers::pty_pair pty;
    std::vector<std::string> args{"1", "0", dir.str() + "/", "1", "24"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    pid_t pid = fossil_peers::spawn(bin_path("splitchat"), args, {{"ORBIT_COM1", "serial " + pty.slave}});
    test_support::wait_until([&] { return record(file, 1, 1).state == formats::swap_joined; });
    EXPECT_EQ(record(file, 1, 1).name.str(), c.stored);
    EXPECT_EQ(record(file, 1, 3).name.str(), c.stored) << "the others read it from the record for them";
    read_quiet(pty.master, 300);
    fossil_peers::write_str(pty.master, "\x18");
    EXPECT_EQ(fossil_peers::wait_child(pid, 60000), 0);
}

INSTANTIATE_TEST_SUITE_P(words, splitchat_names,
                         ::testing::Values(name_case{"two_words", {"Hans", "Meier"}, "Hans Meier"},
                                           name_case{"umlaut", {"J\xc3\xbcrgen"}, "J\x81rgen"},
                                           name_case{"forty_characters",
                                                     {std::string(20, 'a'), std::string(19, 'b')},
                                                     std::string(20, 'a') + " " + std::string(18, 'b')},
                                           name_case{"longer",
                                                     {std::string(30, 'x'), "Meier", "Schmidt"},
                                                     std::string(30, 'x') + " Meier Sc"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The mailbox ends a copy with a signal: it leaves the chat on its way out.
TEST(splitchat, a_copy_ended_by_a_signal_leaves_the_chat) {
    test_support::temp_dir dir;
    make_swap(dir);
    const std::string file = (dir / "ch_swap.krl").string();
    fossil_peers::pty_pair pty;
    pid_t pid = fossil_peers::spawn(bin_path("splitchat"), {"3", "0", dir.str() + "/", "3", "24", "Hans"},
                                    {{"ORBIT_COM3", "serial " + pty.slave}});
    test_support::wait_until([&] { return record(file, 3, 1).state == formats::swap_joined; });
    ASSERT_EQ(record(file, 3, 1).state, formats::swap_joined);
    read_quiet(pty.master, 300);
    kill(pid, SIGTERM);
    EXPECT_EQ(fossil_peers::wait_child(pid, 60000), 128 + SIGTERM);
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(record(file, 3, r).state, formats::swap_left) << "record for line " << r;
}

// --- four callers on four lines, each on a terminal of its own ---------------------------------

// --- four callers on four lines, each on a terminal of its own ---------------------------------

// Callers who come on their lines after the chat has begun (a pty caller and a telnet caller)
// see the whole screen at once: bars, names, hot keys and what the windows hold, without
// anybody typing.
TEST_F(four_callers, late_callers_see_the_whole_screen_at_once) {
    std::vector<std::string> drawn;
    for (int n = 1; n <= 4; ++n) {
        join(n, n == 2 || n == 3);
        drawn.push_back(local(n));
        if (n == 2 || n == 3) drawn.push_back(caller(n));
        expect_screens(drawn, [&](const std::string& s, const std::vector<std::string>& rows) {
            return layout_problem(s, rows, n);
        });
    }
    tmux.type(caller(2), "Vorher da");
    tmux.key(caller(2), "Enter");
    auto whole = [&](const std::string& s, const std::vector<std::string>& rows) {
        if (row_of(rows, "Vorher da") != tops[4][1] + 1) return std::string("Vorher da not in its window");
        return layout_problem(s, rows, 4);
    };
    expect_screens({local(1), local(4), caller(2)}, whole);
    call_in(1);
    call_in(4);
    expect_screens({caller(1), caller(4)}, whole);
    for (int l = 1; l <= 4; ++l) tmux.key(caller(l), "C-x");
    for (int l = 1; l <= 4; ++l) EXPECT_EQ(exit_code_of(l), "0\n");
}

// A copy killed with kill -9: the others free its window, a paste sent right after arrives
// whole (nobody waits on the dead inbox), and Ctrl-X ends the chat as ever.
TEST_F(four_callers, a_killed_copy_is_seen_gone_and_nobody_waits_for_it) {
    for (int n = 1; n <= 3; ++n) {
        join(n);
        expect_screens(screens(n), [&](const std::string& s, const std::vector<std::string>& rows) {
            return layout_problem(s, rows, n);
        });
    }
    const pid_t third = tmux.program(local(3));
    ASSERT_GT(third, 0);
    ASSERT_EQ(kill(third, SIGKILL), 0);
    expect_screens(screens(2), [&](const std::string& s, const std::vector<std::string>& rows) {
        if (row_of(rows, "Cleo") != 0) return std::string("Cleo still shown");
        return layout_problem(s, rows, 2);
    });
    // More than a record holds, at once.
    std::string paste;
    for (int i = 0; i < 150; ++i) paste += "Zeile " + std::to_string(i) + std::string(64, '.') + "\r";
    tmux.type(caller(1), paste + "ENDE");
    expect_screens(screens(2), [&](const std::string&, const std::vector<std::string>& rows) {
        if (row_of(rows, "Zeile 149") != 10) return std::string("the paste has not arrived whole");
        return row_of(rows, "ENDE") == 11 ? std::string() : std::string("no ENDE in row 11");
    });
    for (int l = 1; l <= 2; ++l) tmux.key(caller(l), "C-x");
    for (int l = 1; l <= 2; ++l) EXPECT_EQ(exit_code_of(l), "0\n");
}

// A local screen with fewer rows than the chat was given: the chat takes the rows it has, on
// both sides, instead of scrolling the windows away.
TEST_F(four_callers, a_local_screen_shorter_than_rows_gets_a_layout_that_fits) {
    local_height = 15;
    // With rows 15: one window 1-15; two windows 1-8 and 8-15.
    auto fits = [&](int n, const std::string& s, const std::vector<std::string>& rows) {
        const int own = s.back() - '0';
        if (rstrip(row_start(rows[0], 20)) != names[1]) return std::string("no name bar for Anna Alt in row 1");
        if (n == 2 && rstrip(row_start(rows[7], 20)) != names[2]) return std::string("no name bar for Bert in row 8");
        if (n == 2 && (rows[7].find("CTRL-A") != std::string::npos) != (own == 1)) return std::string("wrong hot key");
        if (rstrip(row_start(rows[14], 20)) != "Ende mit CTRL-X") return std::string("no hint bar in row 15");
        for (std::size_t r = 15; r < rows.size(); ++r)
            if (!rstrip(rows[r]).empty()) return "row " + std::to_string(r + 1) + " is not empty";
        return std::string();
    };
    for (int n = 1; n <= 2; ++n) {
        join(n);
        expect_screens(screens(n),
                       [&](const std::string& s, const std::vector<std::string>& rows) { return fits(n, s, rows); });
    }
    tmux.type(caller(1), "passt");
    expect_screens(screens(2), [&](const std::string& s, const std::vector<std::string>& rows) {
        if (row_of(rows, "passt") != 2) return std::string("passt not in row 2");
        return fits(2, s, rows);
    });
    for (int l = 1; l <= 2; ++l) tmux.key(caller(l), "C-x");
    for (int l = 1; l <= 2; ++l) EXPECT_EQ(exit_code_of(l), "0\n");
}

// Real keyboards on a pty caller and a telnet caller: Backspace (DEL on these terminals)
// erases, cursor and function keys and ESC leave no trace on any screen.
TEST_F(four_callers, backspace_cursor_and_function_keys_as_terminals_send_them) {
    join(1);
    expect_screens(screens(1), [&](const std::string& s, const std::vector<std::string>& rows) {
        return layout_problem(s, rows, 1);
    });
    join(4);
    std::vector<std::string> both{caller(1), local(1), caller(4), local(4)};
    auto two = [&](const std::string& s, const std::vector<std::string>& rows) {
        const int own = s.back() - '0';
        if (rstrip(row_start(rows[0], 20)) != names[1]) return std::string("no name bar for Anna Alt");
        if (rstrip(row_start(rows[11], 20)) != names[4]) return std::string("no name bar for Dirk");
        if ((rows[11].find("CTRL-A") != std::string::npos) != (own == 1)) return std::string("wrong hot key");
        return std::string();
    };
    expect_screens(both, two);
    for (int l : {1, 4}) {
        tmux.type(caller(l), "abx");
        tmux.key(caller(l), "BSpace");
        tmux.type(caller(l), "c");
        for (const char* k : {"Up", "F5", "Left", "Home", "F12"}) tmux.key(caller(l), k);
        tmux.type(caller(l), "d");
        tmux.key(caller(l), "Escape");
    }
    expect_screens(both, [&](const std::string& s, const std::vector<std::string>& rows) {
        if (rstrip(rows[1]) != "abcd") return "row 2: " + rows[1];
        if (rstrip(rows[12]) != "abcd") return "row 13: " + rows[12];
        return two(s, rows);
    });
    for (int l : {1, 4}) tmux.key(caller(l), "C-x");
    for (int l : {1, 4}) EXPECT_EQ(exit_code_of(l), "0\n");
}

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
    for (int l = 1; l <= 4; ++l)
        tmux.type(caller(l), "Zeile von " + std::to_string(l) +
                                 (l == 4 ? " Gr\xc3\xbc\xc3\x9f"
                                           "e"
                                         : ""));
    for (int l = 1; l <= 4; ++l) tmux.key(caller(l), "Enter");
    expect_screens(screens(4), [&](const std::string&, const std::vector<std::string>& rows) {
        for (int l = 1; l <= 4; ++l) {
            int r = row_of(rows, "Zeile von " + std::to_string(l));
            if (r <= 0) return "Zeile von " + std::to_string(l) + (r < 0 ? " twice" : " missing");
            if (r != tops[4][l - 1] + 1) return "Zeile von " + std::to_string(l) + " in row " + std::to_string(r);
        }
        if (row_of(rows,
                   "Zeile von 4 Gr\xc3\xbc\xc3\x9f"
                   "e") != 19)
            return std::string("the umlauts are lost");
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
