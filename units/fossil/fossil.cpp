// The FOSSIL terminal layer: driver calls, ANSI output mirrored locally, keys, waits, lifecycle.
#include "units/fossil/fossil.hpp"

#include <cstdlib>

#include "platform/wait_clock/wait_clock.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"
#include "platform/ending/ending.hpp"

namespace fossil {

namespace {

constexpr char esc = 27;

void call(std::uint8_t fn) {
    ending::safe_point();  // a kept ending signal is served at the next driver call
    regs.set_ah(fn);
    regs.dx = static_cast<std::uint16_t>(comport);
    fossil_driver::int14(regs);
}

void call(std::uint8_t fn, std::uint8_t al) {
    regs.set_al(al);
    call(fn);
}

void digit(std::uint8_t value) { sendb(static_cast<std::uint8_t>(48 + value)); }

void number(std::uint8_t value) {
    if (active == variant::node_bridge) digit(0);
    digit(static_cast<std::uint8_t>(value / 10));
    digit(static_cast<std::uint8_t>(value % 10));
}

// --- the end of the program ------------------------------------------------------------------
//
// The program's ending (platform/ending) owns the signals: this unit gives it the exit
// procedures as the first step, and tells it where the end may run. That is safe while the
// program sits in one of this unit's sleeps, and at each driver call, which a door makes all
// the time; a program that makes none within two seconds is ended from the alarm all the same.

void sleep_ms(unsigned ms) {
    console::flush();
    ending::safe_wait waiting;
    wait_clock::sleep_ms(ms);
}

// A step of a wait for nothing but time (a line's DTR held low, a modem settling).
void pause_ms(unsigned ms) {
    console::flush();
    ending::safe_wait waiting;
    wait_clock::pause_ms(ms);
}

void install_runner() { ending::at_end(ending::step::exit_procedures, run_exit_procedures); }

std::int32_t second_of_day() {
    dos::time_rec t = dos::get_time();
    return static_cast<std::int32_t>(t.hour) * 3600 + static_cast<std::int32_t>(t.minute) * 60 + t.second;
}

// Waits until the clock has moved on n seconds, or until `done` says so. The count of seconds
// starts again at midnight, so the distance is taken round the day; and since the clock may be
// fixed for a reproducible run, the wait also ends once n seconds have passed on the units'
// clock. A clock that a test holds is the only measure: the time of day does not move with it.
template <typename Done>
void wait_on_clock(std::uint16_t n, Done done, unsigned step_ms, void (*step)(unsigned) = sleep_ms) {
    const std::int32_t t0 = second_of_day();
    const std::int64_t start = wait_clock::now_ms();
    for (;;) {
        if (done()) return;
        std::int32_t passed = (second_of_day() - t0 + 86400) % 86400;
        if (!wait_clock::is_manual() && passed >= n) return;
        if (wait_clock::now_ms() - start >= n * 1000LL) return;
        step(step_ms);
    }
}

}  // namespace

void run_exit_procedures() {
    while (exitproc) {
        void (*p)() = exitproc;
        exitproc = nullptr;
        p();
    }
}

void use_variant(variant v) { active = v; }

void reset() { state = unit_state{}; }

// --- driver calls ----------------------------------------------------------------------------

void set_params(std::int32_t rate, std::uint8_t parity, std::uint8_t data_bits, std::uint8_t stop) {
    baud = rate;
    std::uint8_t line = 0;
    if (rate == 38400) {
        set_bit(5, line);
    } else {
        switch (static_cast<std::uint16_t>(rate)) {
        case 300: set_bit(6, line); break;
        case 600: set_bit(5, line), set_bit(6, line); break;
        case 1200: set_bit(7, line); break;
        case 2400: set_bit(5, line), set_bit(7, line); break;
        case 4800: set_bit(6, line), set_bit(7, line); break;
        case 9600: set_bit(5, line), set_bit(6, line), set_bit(7, line); break;
        default: break;
        }
    }
    if (parity == o) set_bit(3, line);
    if (parity == e) set_bit(3, line), set_bit(4, line);
    if (stop == 1) set_bit(2, line);
    if (data_bits == 6) set_bit(0, line);
    if (data_bits == 7) set_bit(1, line);
    if (data_bits == 8) set_bit(0, line), set_bit(1, line);
    call(0x00, line);
}

void send_raw(char ch) { call(0x01, static_cast<std::uint8_t>(ch)); }

namespace {

// One byte for the caller: at once, or behind what is held already.
void put(std::uint8_t b) {
    if (!state.hold_back) {
        call(0x01, b);
        return;
    }
    if (state.held.empty()) {
        call(0x0B, b);
        if (regs.ax == 1) return;
    }
    if (state.held.size() >= held_limit) {
        // A caller who has taken nothing for this long holds the program up after all.
        for (char c : state.held) call(0x01, static_cast<std::uint8_t>(c));
        state.held.clear();
        call(0x01, b);
        return;
    }
    state.held.push_back(static_cast<char>(b));
}

}  // namespace

void send(char ch) {
    if (is_carriar()) put(static_cast<std::uint8_t>(ch));
}

void sendb(std::uint8_t b) {
    if (is_carriar()) put(b);
}

void hold_back_output(bool on) {
    if (!on) {
        for (char c : state.held) call(0x01, static_cast<std::uint8_t>(c));
        state.held.clear();
    }
    state.hold_back = on;
}

bool output_held() { return !state.held.empty(); }

bool pass_held() {
    if (state.held.empty()) return true;
    if (!is_carriar()) {
        state.held.clear();
        return true;
    }
    std::size_t sent = 0;
    while (sent < state.held.size()) {
        call(0x0B, static_cast<std::uint8_t>(state.held[sent]));
        if (regs.ax != 1) break;
        ++sent;
    }
    state.held.erase(0, sent);
    return state.held.empty();
}

char getc() {
    is_carriar();
    call(0x02);
    return static_cast<char>(regs.al());
}

namespace {

// What a carrier test does with a status word: the jump when the caller has gone, the board's look.
bool carrier_of(std::uint16_t status) {
    const bool cd = status & 0x80;
    if (was_carriar && !cd) my_dos::jump(yeah_lets_start, 1);
    if (board_check && board_ready && *board_ready && !(board_at_work && *board_at_work)) board_check();
    return cd;
}

}  // namespace

bool is_carriar() {
    call(0x03);
    return carrier_of(regs.ax);
}

bool char_avail() {
    // One status word tells both: the carrier test runs on it first, as it would on its own
    // call, and a second call a moment later could say no more.
    call(0x03);
    const std::uint16_t status = regs.ax;
    carrier_of(status);
    return (status >> 8) & 0x01;
}

bool char_ready() {
    call(0x03);
    const std::uint16_t status = regs.ax;
    return carrier_of(status) && ((status >> 8) & 0x01);
}

char take_char() {
    call(0x02);
    return static_cast<char>(regs.al());
}

bool check_driver(std::uint16_t port) {
    regs.set_ah(0x04);
    regs.dx = static_cast<std::uint16_t>(port - 1);
    fossil_driver::int14(regs);
    return regs.ax == fossil_driver::signature;
}

void deinit_driver(std::uint16_t port) {
    regs.set_ah(0x05);
    regs.dx = static_cast<std::uint16_t>(port - 1);
    fossil_driver::int14(regs);
}

void set_dtr(std::uint8_t state) { call(0x06, state); }

void flush_out() {
    if (is_carriar()) call(0x08);
}

void purge_out() {
    state.held.clear();
    call(0x09);
}

void purge_in() {
    call(0x0A);
    console::clear_keys();
}

void set_flow(std::uint8_t mask) { call(0x0F, mask); }

// --- other operations ------------------------------------------------------------------------

void set_port(std::uint16_t port) { comport = static_cast<std::int16_t>(port - 1); }

bool get_bit(std::uint8_t pos, std::uint8_t b) {
    bt = static_cast<std::uint8_t>(1u << pos);
    return (b & bt) != 0;
}

void set_bit(std::uint8_t pos, std::uint8_t& b) {
    bt = static_cast<std::uint8_t>(1u << pos);
    b = static_cast<std::uint8_t>(b | bt);
}

void send_str(std::string_view s) {
    for (char c : s) send_raw(c);
}

void send_init() {
    send_str(init_string);
    flush_out();
}

void send_finish() {
    for (char c : finish_string) send_raw(c);
    flush_out();
}

void hang_up() {
    if (!was_carriar) return;
    set_dtr(off);
    wait_sec(2);
    set_dtr(on);
    wait_sec(1);
}

void setfarbe(std::uint8_t f, std::uint8_t b) {
    if (f == old_for && b == old_back) return;
    std::uint8_t intensity = 1, fg = f;
    switch (f) {
    case 0: intensity = 0, fg = 0; break;
    case 4: intensity = 0, fg = 1; break;
    case 7:
        if (active == variant::node_bridge) fg = 0;
        else intensity = 0, fg = 7;
        break;
    case 10: fg = 2; break;
    case 14: fg = 3; break;
    case 1: fg = 4; break;
    case 5: fg = 5; break;
    case 3: fg = 6; break;
    case 15: fg = 7; break;
    default: break;
    }
    std::uint8_t bg = b;
    switch (b) {
    case 0: bg = 0; break;
    case 4: bg = 1; break;
    case 10: bg = 2; break;
    case 14: bg = 3; break;
    case 1: bg = 4; break;
    case 5: bg = 5; break;
    case 3: bg = 6; break;
    case 15: bg = 7; break;
    case 7: bg = 0; break;
    default: break;
    }
    send(esc);
    send('[');
    const bool fg_changed = f != old_for;
    if (fg_changed) {
        digit(intensity);
        send(';');
        send('3');
        digit(fg);
        console::textcolor(f);
    }
    if (b != old_back) {
        if (fg_changed) send(';');
        send('4');
        digit(bg);
        console::textbackground(b);
    }
    send('m');
    old_for = f;
    old_back = b;
}

void locate(std::uint8_t x, std::uint8_t y) {
    console::gotoxy(x, y);
    send(esc);
    send('[');
    number(y);
    send(';');
    number(x);
    send('H');
}

void writechar(char ch) {
    send(ch);
    console::write_char(static_cast<std::uint8_t>(ch));
}

void writecharxy(std::uint8_t x, std::uint8_t y, char ch) {
    locate(x, y);
    writechar(ch);
}

void writestrxy(std::uint8_t x, std::uint8_t y, std::string_view s, std::uint8_t f, std::uint8_t b) {
    locate(x, y);
    setfarbe(f, b);
    for (char c : s) writechar(c);
}

void cls() {
    setfarbe(14, 0);
    console::clrscr();
    send(esc);
    send('[');
    send('2');
    send('J');
}

void set_window(std::uint8_t top, std::uint8_t bottom) {
    console::window(1, top, 80, bottom);
    send(esc);
    send('[');
    number(top);
    send(';');
    number(bottom);
    send('r');
}

void pass_held_within(unsigned ms) {
    const std::int64_t end = wait_clock::now_ms() + ms;
    while (!pass_held() && wait_clock::now_ms() < end) sleep_ms(10);
    state.held.clear();
}

bool key_avail() { return (char_avail() && is_carriar()) || console::keypressed(); }

char get_key() {
    // The driver has no call that waits on both sides at once, so the two are looked at in turn
    // with a short sleep between.
    for (;;) {
        if (console::keypressed()) break;
        if (char_avail() && is_carriar()) break;
        sleep_ms(10);
    }
    if (console::keypressed()) return static_cast<char>(console::readkey());
    char c = getc();
    if (c == esc) {
        // A key that sends a sequence has its next byte here by now; ESC alone does not.
        sleep_ms(100);
        if (char_avail()) return 0;
    }
    return c;
}

void wait_sec(std::uint16_t n) {
    wait_on_clock(
        n, [] { return false; }, 50, pause_ms);
}

void wait_key(std::uint16_t n) {
    wait_on_clock(
        n, [] { return key_avail(); }, 10);
    while (key_avail()) get_key();
}

// --- lifecycle -------------------------------------------------------------------------------

void init_fossil(std::uint8_t port) {
    old_back = 255;
    old_for = 255;
    set_port(port);
    if (!check_driver(port)) {
        console::writeln("Kein Fossil-Treiber installiert !");
        // The program ends here as at any other halt: exit procedures it put in place before run,
        // this unit's own is not among them yet, so the line is not touched again.
        run_exit_procedures();
        std::exit(255);
    }
    wait_sec(1);
    set_dtr(on);
    wait_sec(1);
    set_dtr(on);
    set_params(38400, n, 8, 1);
    set_flow(none);
    purge_in();
    purge_out();
    send_init();
    old_exitproc = exitproc;
    exitproc = fossil_exit;
    install_runner();
}

void fossil_exit() {
    exitproc = old_exitproc;
    // What the caller has not taken yet is the end of their screen. A caller gone meanwhile
    // must not jump back into the program from its end.
    const bool had_caller = was_carriar;
    was_carriar = false;
    pass_held_within(2000);
    was_carriar = had_caller;
    hang_up();
    // From here on the line is going down on purpose: a carrier test must not jump back into the
    // program from its own end.
    was_carriar = false;
    set_dtr(off);
    purge_in();
    purge_out();
    send_finish();
    deinit_driver(static_cast<std::uint16_t>(comport + 1));
}

}  // namespace fossil
