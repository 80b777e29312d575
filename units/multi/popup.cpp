// The board unit's pop-up: a message waiting in this line's slot, shown on both screens, then the slot freed.
#include <cstdlib>

#include "formats/cp437.hpp"
#include "platform/console/console.hpp"
#include "units/fossil/fossil.hpp"
#include "units/multi/multi.hpp"

namespace multi {

namespace {

constexpr char esc = 27;
constexpr std::uint8_t no_colour = 255;  // what the terminal layer holds before its first colour change

bool on_board(int slots) { return netz_user >= 1 && netz_user <= slots; }

struct saved_cursor {
    int x, y;
};

// The caller's terminal keeps its own cursor (ESC 7 / ESC 8); the local one is put back by hand.
saved_cursor show(std::uint8_t colour) {
    fossil::send(esc);
    fossil::send('7');
    saved_cursor c{console::wherex(), console::wherey()};
    std::string_view shown(h_str);
    fossil::writestrxy(static_cast<std::uint8_t>(popup_column(shown.size())), popup_row, shown.substr(0, popup_width),
                       colour, console::black);
    return c;
}

void restore(saved_cursor c) {
    fossil::send(esc);
    fossil::send('8');
    console::gotoxy(c.x, c.y);
}

void look_in_memory() {
    formats::older::message_typ* b = board();
    if (!b || !on_board(formats::older::slots)) return;
    auto& slot = b->inside[netz_user - 1];
    if (formats::load_typ(slot.typ) != t_mes) return;
    at_work = true;
    h_str = popup_text(slot.from_syno.view(), slot.from_line, slot.data.view());
    restore(show(console::yellow));
    formats::store_typ(slot.typ, t_nix);
    at_work = false;
}

bool board_file_ready() {
    if (board_file_open) return true;
    if (board_file_name.empty()) return false;
    // Every line's program keeps the board open beside the others and the kernel.
    my_dos::_assign(board_file, board_file_name, my_dos::m_share);
    my_dos::_reset(board_file);
    board_file_open = my_dos::io == 0;
    return board_file_open;
}

void look_in_file() {
    if (!on_board(formats::newer::slots) || !board_file_ready()) return;
    const std::int32_t record = (netz_user - 1) * static_cast<std::int32_t>(formats::mess_size);
    formats::newer::mess_typ slot;
    if (!my_dos::_seek(board_file, record) || my_dos::_blockread(board_file, &slot, sizeof slot) != sizeof slot ||
        slot.typ != t_mes)
        return;
    at_work = true;
    std::uint8_t f = fossil::old_for, b = fossil::old_back;
    h_str = popup_text(slot.from_syno.view(), slot.from_line, slot.data.view());
    saved_cursor c = show(console::light_green);
    fossil::wait_key(5);
    restore(c);
    // Only the type changes; writing it alone keeps what the mailbox wrote into the rest of the
    // record meanwhile (the pause above can last five seconds).
    slot.typ = t_nix;
    if (my_dos::_seek(board_file, record)) my_dos::_blockwrite(board_file, &slot.typ, 1);
    at_work = false;
    // Before the first colour change there is nothing to go back to.
    if (f != no_colour) fossil::setfarbe(f, b);
}

}  // namespace

void reset() { state = unit_state{}; }

void start_up(version v) {
    active = v;
    if (v == version::newer) {
        const char* setting = std::getenv("ORBIT_BOARD_FILE");
        board_file_name = setting ? cp437::from_utf8(setting) : std::string();
    }
    fossil::board_ready = &multi_ready;
    fossil::board_at_work = &at_work;
    fossil::board_check = &look_for_multitasker_data;
}

void look_for_multitasker_data() {
    if (!multi_ready || at_work) return;
    if (active == version::older) {
        look_in_memory();
    } else {
        look_in_file();
    }
}

}  // namespace multi
