// The chat's screen in one process: the layouts of the worked table, names, hints, hot keys, received text, scrolling.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "formats/swap.hpp"
#include "platform/console/console.hpp"
#include "splitchat/splitchat.hpp"
#include "tests/support/test_support.hpp"
#include "units/chat/chat.hpp"
#include "units/fossil/fossil.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

using formats::swap_typ;

const char* names[] = {"", "Hans Meier", "Erika", "Jürgen", "Dora"};

std::string name_of(int p) { return p == 3 ? std::string("J\x81rgen") : names[p]; }

std::string padded(std::string s, std::size_t n = 20) {
    s.resize(std::max(s.size(), n), ' ');
    return s;
}

class chat_screen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { console::detach_from_stdio(); }

    void SetUp() override {
        file = (dir / "ch_swap.krl").string();
        test_support::write_bytes(file, std::vector<std::uint8_t>(formats::swap_file_size, 0));
        my_dos::start_up(my_dos::version::splitchat);
        splitchat::own_line = chat::own_line = 1;
        splitchat::user_name = name_of(1);
        ASSERT_TRUE(chat::open_swap(file));
        console::window(1, 1, 80, console::screen_rows());
        console::clrscr();
        fossil::old_for = fossil::old_back = 255;
    }
    void TearDown() override {
        if (!splitchat::buffers.empty()) splitchat::end_chat();
        chat::reset();
    }

    // Line p's record for line 1, as a copy of line p would have written it.
    void other(int p, std::uint8_t state, std::string_view text = {}, std::uint32_t peer_epoch = 0) {
        swap_typ rec{};
        rec.state = state;
        rec.name = name_of(p);
        rec.from_line = static_cast<std::uint8_t>(p);
        rec.count = static_cast<std::uint16_t>(text.size());
        if (!text.empty()) std::memcpy(rec.data, text.data(), text.size());
        chat::seal_with(rec, {chat::magic, 1000u + static_cast<unsigned>(p), peer_epoch, 0, 0, 0});
        int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, &rec, sizeof rec, formats::swap_position(static_cast<std::uint8_t>(p), 1)),
                  static_cast<ssize_t>(sizeof rec));
        ::close(fd);
    }

    void start(int rows, int participants) {
        splitchat::rows = static_cast<std::uint8_t>(rows);
        for (int p = 2; p <= participants; ++p) other(p, formats::swap_joined);
        splitchat::start_chat();
        splitchat::check_users();
    }

    // Text typed on this line, as it comes back through the own inbox.
    void type(std::string_view text) {
        while (!text.empty()) {
            auto r = chat::offer(1, text);
            text.remove_prefix(r.taken);
            splitchat::show_text();
        }
    }

    std::string row(int r) { return console::row_text(r); }

    test_support::temp_dir dir;
    std::string file;
};

struct layout_case {
    int rows, participants;
    std::vector<std::pair<int, int>> windows;  // top, bottom
};

class chat_layouts : public chat_screen, public ::testing::WithParamInterface<layout_case> {};

TEST_P(chat_layouts, windows_bars_names_hints_and_hot_keys) {
    const layout_case& c = GetParam();
    start(c.rows, c.participants);
    ASSERT_EQ(splitchat::shown, c.participants);
    const std::string bar_tail = std::string(7, '\xB2');
    for (int i = 1; i <= c.participants; ++i) {
        EXPECT_EQ(splitchat::win_top[i], c.windows[i - 1].first) << "window " << i;
        EXPECT_EQ(splitchat::win_bottom[i], c.windows[i - 1].second) << "window " << i;
        // The name bar of a window is drawn after the hint bar of the one above it.
        std::string top = row(c.windows[i - 1].first);
        EXPECT_EQ(top.substr(0, 20), padded(name_of(i))) << "row " << c.windows[i - 1].first;
        EXPECT_EQ(top.substr(20, 7), bar_tail);
        if (i > 1) {
            EXPECT_EQ(top.substr(68, 11), std::string("   CTRL-") + static_cast<char>('A' + i - 2) + "  ");
            EXPECT_EQ(splitchat::hot_line[i - 1], i);
        } else {
            EXPECT_EQ(top.substr(68, 11), std::string(11, '\xB0')) << "no hot key for the own window";
        }
        // Every text row of the window is empty but for the cursor row.
        for (int r = c.windows[i - 1].first + 1; r < c.windows[i - 1].second; ++r)
            EXPECT_EQ(row(r), std::string(80, ' ')) << "row " << r;
    }
    EXPECT_EQ(row(c.windows.back().second).substr(0, 20), padded("Ende mit CTRL-X"));
    // The cursor waits in the own window, on the row below its bar.
    EXPECT_EQ(console::cursor_column(), 1);
    EXPECT_EQ(console::cursor_row(), c.windows[0].first + 1);
    // Light green on black for what comes next.
    EXPECT_EQ(console::textattr(), 10);
}

INSTANTIATE_TEST_SUITE_P(worked, chat_layouts,
                         ::testing::Values(layout_case{24, 1, {{1, 24}}}, layout_case{24, 2, {{1, 12}, {12, 24}}},
                                           layout_case{25, 3, {{1, 9}, {9, 17}, {17, 25}}},
                                           layout_case{25, 4, {{1, 7}, {7, 13}, {13, 19}, {19, 25}}},
                                           layout_case{24, 3, {{1, 8}, {8, 16}, {16, 24}}},
                                           // The first window takes the whole rest, here two rows.
                                           layout_case{23, 3, {{1, 9}, {9, 16}, {16, 23}}}),
                         [](const auto& info) {
                             return "rows" + std::to_string(info.param.rows) + "_participants" +
                                    std::to_string(info.param.participants);
                         });

TEST_F(chat_screen, nobody_present_draws_nothing) {
    splitchat::rows = 24;
    splitchat::allocate_buffers();
    console::gotoxy(5, 5);
    splitchat::new_layout();  // the own record was never written: nobody takes part
    EXPECT_EQ(splitchat::shown, 0);
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(row(r), std::string(80, ' '));
    EXPECT_EQ(console::cursor_row(), 5);
}

TEST_F(chat_screen, the_80th_character_moves_to_a_new_line) {
    start(24, 1);
    std::string line(80, 'x');
    line[79] = 'Y';
    type(line + "abc");
    EXPECT_EQ(row(2), line);
    EXPECT_EQ(row(3).substr(0, 4), "abc ");
    EXPECT_EQ(splitchat::line_text(1, 199), line) << "the finished line is in the history";
    EXPECT_EQ(splitchat::line_text(1, 200), "abc");
    EXPECT_EQ(console::cursor_column(), 4);
    EXPECT_EQ(console::cursor_row(), 3);
}

TEST_F(chat_screen, backspace_takes_back_a_character_but_not_past_column_1) {
    start(24, 1);
    type("\b\babx\bc");
    EXPECT_EQ(row(2).substr(0, 4), "abc ");
    EXPECT_EQ(splitchat::line_text(1, 200), "abc");
    type("\b\b\b\bZ");
    EXPECT_EQ(row(2).substr(0, 4), "Z   ");
}

TEST_F(chat_screen, a_return_in_the_last_text_row_scrolls_the_window_only) {
    start(25, 4);
    const std::string bar1 = row(1), bar7 = row(7), bar13 = row(13);
    for (int i = 1; i <= 7; ++i) type(std::string("L").append(std::to_string(i)).append("\r"));
    EXPECT_EQ(row(2).substr(0, 3), "L4 ");
    EXPECT_EQ(row(3).substr(0, 3), "L5 ");
    EXPECT_EQ(row(4).substr(0, 3), "L6 ");
    EXPECT_EQ(row(5).substr(0, 3), "L7 ");
    EXPECT_EQ(row(6), std::string(80, ' '));
    EXPECT_EQ(row(1), bar1);
    EXPECT_EQ(row(7), bar7);
    EXPECT_EQ(row(13), bar13);
    EXPECT_EQ(console::cursor_row(), 6);
}

TEST_F(chat_screen, a_window_is_redrawn_from_its_buffer_when_the_layout_changes) {
    start(24, 1);
    type("eins\rzwei\rdrei");
    other(2, formats::swap_joined);
    splitchat::check_users();
    ASSERT_EQ(splitchat::shown, 2);
    // Window 1 is now rows 1 to 12: its lines are drawn again from the top.
    EXPECT_EQ(row(2).substr(0, 5), "eins ");
    EXPECT_EQ(row(3).substr(0, 5), "zwei ");
    EXPECT_EQ(row(4).substr(0, 5), "drei ");
    EXPECT_EQ(console::cursor_row(), 4);
    EXPECT_EQ(console::cursor_column(), 5);
}

// Line 2 left and joined again under another name between two looks: its old window goes.
TEST_F(chat_screen, a_line_with_a_new_participant_keeps_one_window) {
    start(24, 3);
    swap_typ rec{};
    rec.state = formats::swap_joined;
    rec.name = "Zora";
    rec.from_line = 2;
    chat::seal_with(rec, {chat::magic, 4242, 0, 0, 0, 0});
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, &rec, sizeof rec, formats::swap_position(2, 1)), static_cast<ssize_t>(sizeof rec));
    ::close(fd);
    splitchat::check_users();
    EXPECT_EQ(splitchat::shown, 3);
    EXPECT_EQ(row(1).substr(0, 10), "Hans Meier");
    EXPECT_EQ(row(8).substr(0, 6), "Zora  ") << "the freed window is the first free one";
    EXPECT_EQ(row(16).substr(0, 6), "J\x81rgen");
    EXPECT_EQ(row(24).substr(0, 15), "Ende mit CTRL-X");
}

// Text whose sender has no window (it left before this copy gave it one) goes to window 4, which
// stands where the last drawn window stands when it is free.
TEST_F(chat_screen, text_from_a_sender_without_a_window_goes_to_window_4) {
    start(24, 2);
    other(3, formats::swap_left, "Tschuess", chat::epoch);
    ASSERT_TRUE(chat::pull());
    splitchat::show_text();
    EXPECT_EQ(row(13).substr(0, 9), "Tschuess ");
    EXPECT_EQ(splitchat::line_text(4, 200), "Tschuess");
    EXPECT_EQ(console::cursor_row(), 2) << "the cursor goes back into the own window";
}

TEST_F(chat_screen, text_from_another_line_goes_into_its_window_and_a_leaver_is_taken_out) {
    start(24, 2);
    other(2, formats::swap_joined, "Hallo\r", chat::epoch);
    ASSERT_TRUE(chat::pull());
    splitchat::show_text();
    EXPECT_EQ(row(13).substr(0, 6), "Hallo ");
    swap_typ own{};
    chat::read_swap(own, 1);
    EXPECT_EQ(own.count, 0) << "the inbox is marked empty";
    EXPECT_EQ(console::cursor_row(), 2) << "the cursor goes back into the own window";
    // Line 2 leaves: the others redraw with one window.
    other(2, formats::swap_left, "Hallo\r", chat::epoch);
    splitchat::check_users();
    EXPECT_EQ(splitchat::shown, 1);
    EXPECT_EQ(row(24).substr(0, 15), "Ende mit CTRL-X");
    EXPECT_EQ(row(13), std::string(80, ' '));
}

// A window whose 200-line buffer is full and has scrolled on is redrawn from its most recent
// lines when the layout changes; the oldest lines have gone.
TEST_F(chat_screen, a_window_with_a_full_history_is_redrawn_from_its_latest_lines) {
    start(24, 1);
    std::string text;
    for (int i = 1; i <= 250; ++i) {
        char line[8];
        std::snprintf(line, sizeof line, "L%03d\r", i);
        text += line;
    }
    type(text);
    EXPECT_EQ(splitchat::line_text(1, 1), "L052");
    EXPECT_EQ(splitchat::line_text(1, 199), "L250");
    EXPECT_EQ(splitchat::line_text(1, 200), "");
    other(2, formats::swap_joined);
    splitchat::check_users();
    ASSERT_EQ(splitchat::shown, 2);
    // Window 1 is rows 1 to 12: ten text rows, the current (empty) line last.
    for (int r = 2; r <= 10; ++r) {
        char want[16];
        std::snprintf(want, sizeof want, "L%03d", 240 + r);
        EXPECT_EQ(row(r).substr(0, 5), std::string(want) + " ") << "row " << r;
    }
    EXPECT_EQ(row(11), std::string(80, ' '));
    EXPECT_EQ(console::cursor_row(), 11);
    EXPECT_EQ(row(12).substr(0, 6), "Erika ") << "the shared bar row shows the next window's name";
    EXPECT_EQ(row(24).substr(0, 15), "Ende mit CTRL-X");
}

// Control bytes in a name or a text stand on the screen as small squares and act on nothing;
// return and backspace keep their meaning.
TEST_F(chat_screen, control_bytes_from_the_swap_file_are_shown_as_placeholders) {
    start(24, 2);
    swap_typ rec{};
    rec.state = formats::swap_joined;
    rec.name = std::string("Bad\x1b[5m\x07", 8);
    rec.from_line = 2;
    const std::string text(
        "a\x1b[2Jb\x07"
        "c\x18\x7f"
        "dx\b\x00"
        "e\r",
        16);
    rec.count = static_cast<std::uint16_t>(text.size());
    std::memcpy(rec.data, text.data(), text.size());
    chat::seal_with(rec, {chat::magic, 1002u, chat::epoch, 0, 0, 0});
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, &rec, sizeof rec, formats::swap_position(2, 1)), static_cast<ssize_t>(sizeof rec));
    ::close(fd);
    splitchat::check_users();
    ASSERT_TRUE(chat::pull());
    splitchat::show_text();
    EXPECT_EQ(row(12).substr(0, 20), padded("Bad\xfe[5m\xfe"));
    EXPECT_EQ(row(13).substr(0, 13),
              "a\xfe[2Jb\xfe"
              "c\xfe\xfe"
              "d\xfe"
              "e");
    EXPECT_EQ(splitchat::line_text(2, 199),
              "a\xfe[2Jb\xfe"
              "c\xfe\xfe"
              "d\xfe"
              "e")
        << "the history keeps the placeholders";
}

// Keys from a caller on a socket (the `fd` backend), taken in batches by get_input.
class chat_keys : public chat_screen {
protected:
    static void SetUpTestSuite() {
        chat_screen::SetUpTestSuite();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        setenv("ORBIT_COM1", ("fd " + std::to_string(sv[1])).c_str(), 1);
        fossil::reset();
        // The caller's screen takes everything the chat draws.
        std::thread([] {
            char buf[4096];
            while (::read(sv[0], buf, sizeof buf) > 0) {
            }
        }).detach();
    }
    void keys(const std::string& k) {
        ASSERT_EQ(::write(sv[0], k.data(), k.size()), static_cast<ssize_t>(k.size()));
        usleep(20000);
    }
    // What stands in the own inbox, not yet shown.
    std::string inbox() {
        swap_typ own{};
        chat::read_swap(own, 1);
        return std::string(reinterpret_cast<char*>(own.data), own.count);
    }
    static inline int sv[2] = {-1, -1};
};

TEST_F(chat_keys, a_batch_takes_at_most_15_keys) {
    start(24, 1);
    splitchat::quit = false;
    keys("abcdefghijklmnopqrst");
    splitchat::get_input();
    EXPECT_EQ(inbox(), "abcdefghijklmno");
    splitchat::show_text();
    splitchat::get_input();
    EXPECT_EQ(inbox(), "pqrst");
    EXPECT_FALSE(splitchat::quit);
}

TEST_F(chat_keys, a_key_outside_the_text_ends_the_batch_untaken_and_ctrl_x_is_sent_and_quits) {
    start(24, 1);
    splitchat::quit = false;
    keys(
        std::string("ab\x10"
                    "cd\x18",
                    6));
    splitchat::get_input();
    EXPECT_EQ(inbox(), "ab");
    splitchat::show_text();
    EXPECT_FALSE(splitchat::quit);
    splitchat::get_input();
    EXPECT_EQ(inbox(), "cd\x18");
    EXPECT_TRUE(splitchat::quit);
    // The umlauts are text.
    splitchat::show_text();
    keys("\x81\x84\xe1");
    splitchat::get_input();
    EXPECT_EQ(inbox(), "\x81\x84\xe1");
}

struct key_case {
    const char* name;
    std::vector<std::string> typed;    // written one after another, each read by a batch of its own
    std::vector<std::string> batches;  // what each batch sends
};

void PrintTo(const key_case& c, std::ostream* os) { *os << c.name; }

class chat_keyboards : public chat_keys, public ::testing::WithParamInterface<key_case> {};

// Keyboards as they are: Backspace that sends DEL erases; a cursor or function key's sequence
// is one key that is not taken and ends the batch, none of its bytes sent; a lone ESC likewise.
TEST_P(chat_keyboards, keys_are_read_whole) {
    const key_case& c = GetParam();
    start(24, 1);
    splitchat::quit = false;
    std::size_t b = 0;
    for (const auto& t : c.typed) {
        keys(t);
        // A batch ended by an untaken key as its first sends nothing.
        for (int pass = 0; pass < 8 && b < c.batches.size(); ++pass) {
            splitchat::get_input();
            const std::string got = inbox();
            if (got.empty()) continue;
            EXPECT_EQ(got, c.batches[b]) << "batch " << b;
            ++b;
            splitchat::show_text();
        }
    }
    splitchat::get_input();
    EXPECT_EQ(inbox(), "") << "nothing else is sent";
    EXPECT_EQ(b, c.batches.size());
    EXPECT_FALSE(splitchat::quit);
}

INSTANTIATE_TEST_SUITE_P(
    keys, chat_keyboards,
    ::testing::Values(key_case{"del_erases",
                               {"abx\x7f"
                                "c"},
                               {"abx\bc"}},
                      key_case{"cursor_up", {"ab\x1b[Acd"}, {"ab", "cd"}},
                      key_case{"cursor_keys_in_a_row", {"ab\x1b[A\x1b[B\x1b[C\x1b[Dcd"}, {"ab", "cd"}},
                      key_case{"function_key_with_parameters", {"ab\x1b[15;2~cd"}, {"ab", "cd"}},
                      key_case{"application_key", {"ab\x1bOPcd"}, {"ab", "cd"}},
                      key_case{"alt_and_a_letter", {"ab\x1bxcd"}, {"ab", "cd"}},
                      key_case{"lone_esc", {"ab\x1b", "cd"}, {"ab", "cd"}}, key_case{"esc_only", {"\x1b", "cd"}, {"cd"}},
                      key_case{"esc_then_backspace",
                               {"ab\x1b\x7f"
                                "cd"},
                               {"ab", "\bcd"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Escape and Ctrl-X pressed in quick succession arrive together: the Ctrl-X is no part of a
// sequence and still ends the chat.
TEST_F(chat_keys, ctrl_x_right_behind_esc_still_quits) {
    start(24, 1);
    splitchat::quit = false;
    keys("ab\x1b\x18");
    splitchat::get_input();
    EXPECT_EQ(inbox(), "ab");
    splitchat::show_text();
    splitchat::get_input();
    EXPECT_EQ(inbox(), "\x18");
    EXPECT_TRUE(splitchat::quit);
}

TEST_F(chat_keys, hot_keys_name_the_participants_of_the_other_windows) {
    start(24, 3);
    splitchat::quit = false;
    ASSERT_EQ(splitchat::hot_line[1], 2);
    ASSERT_EQ(splitchat::hot_line[2], 3);
    ASSERT_EQ(splitchat::hot_line[3], 0);
    keys("\x03");  // Ctrl-C: no third participant
    splitchat::get_input();
    EXPECT_EQ(inbox(), "");
    EXPECT_EQ(row(2), std::string(80, ' '));
    keys("\x02");  // Ctrl-B: the second other window's participant
    splitchat::get_input();
    // Sent to every window's line, the own first: the own text is shown before the next line is served.
    EXPECT_EQ(row(2).substr(0, 9), "J\x81rgen:  ");
    for (int t = 2; t <= 3; ++t) {
        auto bytes = test_support::read_bytes(file);
        swap_typ rec{};
        std::memcpy(&rec, bytes.data() + formats::swap_position(1, static_cast<std::uint8_t>(t)), sizeof rec);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.data), rec.count), "J\x81rgen: ") << "for line " << t;
    }
}

}  // namespace
