// The node message board unit: the board's types, the pointer to it, the pop-up, and attaching to the kernel.
//
// The unit comes in two versions, a setting of one unit:
//
//   version  programs                 board access                                   slots
//   older    nodebridge               the board in the kernel's memory, through      8 and the bridge slot
//                                     the far pointer `multitasker`
//   newer    splitchat, hdrtab        one 394-byte record of the board file named     11
//                                     by `board_file_name` (setting ORBIT_BOARD_FILE)
//
// The pop-up `look_for_multitasker_data` shows a text message (`t_mes`) waiting in the slot of
// line `netz_user` as one line at row 12, yellow (older) or light green (newer, with "Von " in
// front and a pause of up to five seconds), locally and on the caller's line, and frees the
// slot. The FOSSIL terminal layer's carrier check calls it while `multi_ready` is set and
// `at_work` is not. A slot holding any other type is left alone, and so is a line number outside
// the board. A text of 80 characters or more starts at column 1 and is cut at column 80.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "formats/board.hpp"
#include "platform/memory/memory.hpp"
#include "units/my_dos/my_dos.hpp"

namespace multi {

using formats::re_login;
using formats::s_chat;
using formats::s_konferenz;
using formats::s_mine_multi;
using formats::s_mine_single;
using formats::s_mine_wait;
using formats::s_offline;
using formats::s_online;
using formats::s_outside;
using formats::t_akt;
using formats::t_bla;
using formats::t_cha;
using formats::t_emp;
using formats::t_kon;
using formats::t_log;
using formats::t_mes;
using formats::t_min;
using formats::t_nix;
using formats::t_sen;

enum class version { older, newer };

// Where the pop-up goes: row 12, centred, and never wider than the screen.
constexpr std::uint8_t popup_row = 12;
constexpr std::size_t popup_width = 80;

// Everything the unit keeps between calls, in one block, as it stands at program start.
struct unit_state {
    version active = version::older;
    std::string sys_name = "system.krl";
    memory::far_pointer multitasker{};  // older version: the board in memory; nil until attached
    bool multi_ready = false;           // the pop-up is enabled
    bool at_work = false;               // the pop-up is running
    std::string h_str;                  // the pop-up text being built, at most 255 characters
    std::uint8_t netz_user = 0;         // this program's line, 1-based; 0 = not on a line
    // Newer version: the board file (a DOS path) and its record of the shared file layer.
    std::string board_file_name;
    my_dos::file_typ board_file{};
    bool board_file_open = false;
};
inline unit_state state;

// The block's fields under the names the units have always used.
inline version& active = state.active;
inline std::string& sys_name = state.sys_name;
inline memory::far_pointer& multitasker = state.multitasker;
inline bool& multi_ready = state.multi_ready;
inline bool& at_work = state.at_work;
inline std::string& h_str = state.h_str;
inline std::uint8_t& netz_user = state.netz_user;
inline std::string& board_file_name = state.board_file_name;
inline my_dos::file_typ& board_file = state.board_file;
inline bool& board_file_open = state.board_file_open;

// The unit as at program start, before start_up: for a test that runs one program's steps after
// another's in one process. An open board file is forgotten, not closed.
void reset();

// Picks the version, takes the board file's name from the setting ORBIT_BOARD_FILE (newer
// version) and connects the pop-up to the FOSSIL terminal layer's carrier check.
void start_up(version v);

// The board that `multitasker` points to, or nullptr while not attached.
formats::older::message_typ* board();

// The pop-up text and where it starts, as the active version builds them.
std::string popup_text(std::string_view from_syno, std::uint8_t from_line, std::string_view data);
int popup_column(std::size_t length);

void look_for_multitasker_data();

// Attaching to the kernel: reads `m_path` + `sys_name` through the shared file layer, puts its
// first four bytes into `multitasker` and maps the memory named behind them.
enum class attach_result {
    attached,
    no_publication,  // system.krl cannot be opened
    not_resident,    // nil in it, or its memory has no live kernel behind it
};
attach_result attach(std::string_view m_path);

// The node bridge's start: m_path := mailbox_dir (a DOS path) + "\mail\", attach, and drop
// whatever waited in the bridge slot. Either fatal error writes "Fataler Fehler:", the error
// text and "Programm beendet !" and ends the program with exit code 1.
void init_nodebridge(std::string_view mailbox_dir, std::string& m_path);

// A fatal error of the node bridge: "Fataler Fehler:", the text (plain UTF-8) and "Programm
// beendet !", then the end with exit code 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace multi
