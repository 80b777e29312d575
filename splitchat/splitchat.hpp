// splitchat: the split-screen chat door for up to four callers on lines 1 to 4, sharing ch_swap.krl.
//
// The screen is split into one window per participant, each with a name bar at its top and a
// hint bar at its bottom; adjacent windows share a bar row. With `rows` rows and n participants
// every window is `rows` div n rows high and the first takes the rest `rows` mod n:
//
//   rows  participants  windows (top-bottom, bars included)
//   24    1             1-24
//   24    2             1-12, 12-24
//   25    3             1-9, 9-17, 17-25
//   25    4             1-7, 7-13, 13-19, 19-25
//   24    3             1-8, 8-16, 16-24
//
//   colours  text 10 on 0, bars 1 on 0, name field and hint 15 on 1, hot-key label 15 on 0
//
// Keys: 20 to 126, backspace, return and the umlauts are text; Ctrl-A to Ctrl-D write the name of
// the participant in the window that carries that hot key; Ctrl-X leaves. A copy whose caller
// has been gone for 60 seconds (ORBIT_CARRIER_SECONDS) leaves as Ctrl-X would.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/swap.hpp"

namespace splitchat {

// The lines that chat, one window each (the swap file's four), and the chat's keys and columns.
constexpr int windows = formats::swap_lines;
constexpr int columns = 80;             // a window line, and the screen's width
constexpr std::uint8_t key_ctrl_a = 1;  // Ctrl-A to Ctrl-D: the hot keys of the other windows
constexpr std::uint8_t key_ctrl_d = 4;
constexpr std::uint8_t key_backspace = 8;
constexpr std::uint8_t key_return = 13;
constexpr std::uint8_t key_ctrl_x = 24;  // leaves the chat
constexpr std::uint8_t key_esc = 27;
constexpr std::uint8_t key_del = 127;  // what Linux terminals send for Backspace
constexpr std::uint8_t first_text_key = 20, last_text_key = 126;

// Command-line settings.
inline std::uint8_t port = 0;
inline std::string swap_path;
inline std::uint8_t own_line = 1;
inline std::uint8_t rows = 25;
inline std::string user_name;  // code page 437, at most 40 characters

// Chat state (index 1 to `windows`; 0 unused).
inline std::array<std::uint8_t, windows + 1> win_line{};
inline std::array<std::string, windows + 1> win_name{};
inline int shown = 0;
inline std::array<std::uint8_t, windows + 1> hot_line{};
inline bool quit = false;

// Screen state.
inline std::array<std::uint8_t, windows + 1> win_top{}, win_bottom{}, cur_x{}, cur_y{};
inline std::uint8_t own_win = windows;
inline std::string bar;
inline std::vector<std::uint8_t> buffers;  // 4 x 200 lines of string[80]; empty outside the chat

constexpr int lines_per_window = 200;
constexpr int line_size = columns + 1;
constexpr int window_size = lines_per_window * line_size;  // 16200

// Counts what a pass of the chat loop did, so an idle copy can sleep.
inline unsigned long activity = 0;

int run(int argc, char** argv);

// The command line as it was given, read before anything is acted on.
constexpr int max_rows = 50;
constexpr std::size_t name_length = 40;  // the caller's name, code page 437
struct command_line {
    enum class verdict { run, too_few, usage };
    verdict result = verdict::usage;
    std::uint8_t port = 0;
    std::string swap_path;  // code page 437, at most 255 characters
    std::uint8_t line = 1;
    std::uint8_t rows = 25;
    std::string user_name;  // the words after the rows, joined by blanks and cut to name_length
};
// Reads the arguments only: opens nothing, writes nothing, never exits.
command_line parse_params(int argc, char** argv);
// Takes the command line in: its messages and exits, the local screen's rows, the swap file
// opened and the line claimed.
void read_params(int argc, char** argv);
void chat();
void start_chat();  // buffers, bar and tables ready, joined
void end_chat();    // left, buffers given back
void check_users();
void get_input();
void send_text(const std::string& s);

// Screen.
// What stands for a control byte in a name or a text (a small square), so that nothing from
// the swap file or the command line acts on a terminal.
constexpr std::uint8_t placeholder = 254;
char shown_as(char ch);
std::string shown_as(std::string_view s);
void allocate_buffers();
void free_buffers();
void clear_window(int i);
std::string line_text(int i, int l);
void new_layout();
void show_text();
void new_line(int i);
// The occupied windows' bookkeeping of joining and leaving, before a layout is drawn.
void update_windows();

}  // namespace splitchat
