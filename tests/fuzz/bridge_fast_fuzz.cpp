// Fast fuzz target: the node bridge's decision for one frame, on a board in this process's
// memory and on ports that are queues in memory: the driver entry of the bridge's port layer is
// a stand-in that serves them, so a pass of the bridge makes no system call.
//
// Byte 0: the number of ports (1 to 4), the port the frame comes on, this box's name (short or
// of full length). Bytes 1 to 8: each line's state, alias and slot type. The rest fills, over
// and over, the frame's 582 bytes; then byte 1 to 3 of the frame's addresses may be set to an
// address the board knows, so that deliveries are found at once. Properties:
//   - a frame for another box goes out whole, cut to its fields, filler 0, once on every other
//     port and never back; nothing of the board's lines changes
//   - a frame for this box goes out nowhere; it is delivered into the slot of the first line
//     whose alias is the one addressed, if that line is online, its slot free and the type
//     known: the sender cut to 40, line 51, the data, the type; nothing else changes. A busy
//     slot gets the message once it is free, within the wait; an offline line, an unknown alias
//     or type get nothing
//   - the bridge slot holds the frame as cut and is left free
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "formats/board.hpp"
#include "formats/frame.hpp"
#include "nodebridge/bridge.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "platform/memory/memory.hpp"
#include "tests/fuzz/bridge_model.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "units/c_fos/c_fos.hpp"
#include "units/multi/multi.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

using bridge_model::alias_of;
using bridge_model::box_of;
using bridge_model::cut;
using formats::older::mess_typ;
using formats::older::message_typ;
using frame_bytes = std::array<std::uint8_t, formats::frame_size>;

constexpr int most_ports = 4;
const std::array<std::string, 8> aliases = {"Hans", "Eva", "hans", "", std::string(40, 'W'), "Otto", "Hans ", "J\x94rg"};

struct line {
    std::deque<std::uint8_t> in;
    std::string out;
};
std::array<line, most_ports> lines;
message_typ* board = nullptr;

// INT 14h for the ports in memory: a carrier always, the queue's bytes, the sent bytes kept.
void memory_driver(fossil_driver::regs& r) {
    const int p = static_cast<std::int16_t>(r.dx);
    if (p < 0 || p >= most_ports) return;
    line& l = lines[static_cast<std::size_t>(p)];
    switch (r.ah()) {
    case 0x01:
        l.out += static_cast<char>(r.al());
        r.ax = 0x6088;
        break;
    case 0x0B:  // send without waiting: the queue always has room
        l.out += static_cast<char>(r.al());
        r.ax = 1;
        break;
    case 0x02:
        r.ax = l.in.empty() ? 0x8000 : l.in.front();
        if (!l.in.empty()) l.in.pop_front();
        break;
    case 0x03: r.ax = static_cast<std::uint16_t>(((0x60 | (l.in.empty() ? 0 : 1)) << 8) | 0x88); break;
    default: break;
    }
}

void set_up() {
    fuzz::silence_stdout();
    my_dos::start_up(my_dos::version::nodebridge);
    multi::start_up(multi::version::older);
    if (memory::create(fuzz::scratch() + "/memory") != memory::result::ok) std::abort();
    multi::multitasker = memory::make_far(0x2E4A, 0x0006);
    board = multi::board();
    if (!board) std::abort();
    c_fos::driver = memory_driver;
    for (int k = 1; k <= most_ports; ++k)
        nodebridge::port[static_cast<std::size_t>(k)] = static_cast<std::int16_t>(k - 1);
    wait_clock::use_manual(0);
}

// Runs passes of the bridge until it rests, letting time pass between them.
void passes(int n) {
    for (int i = 0; i < n; ++i) {
        nodebridge::handle_link();
        wait_clock::sleep_ms(20);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    constexpr std::size_t head = 9;
    if (size < head + 1) return 0;
    const int ports = 1 + (data[0] & 3);
    const int from = 1 + ((data[0] >> 2) & 3) % ports;
    nodebridge::ports = static_cast<std::int16_t>(ports);
    // Each input is a frame the bridge sees for the first time: what it saw before stays out.
    nodebridge::forget_identities();
    nodebridge::this_box = (data[0] & 0x10) ? "orbit" + std::string(154, 'x') : std::string(nodebridge::default_box);

    // The board.
    std::memset(board, 0, sizeof *board);
    static constexpr std::uint8_t states[] = {formats::s_online, formats::s_offline, formats::s_outside,
                                              formats::s_chat};
    static constexpr std::uint8_t types[] = {formats::t_nix, formats::t_nix, formats::t_mes, formats::t_cha};
    for (std::size_t n = 0; n < formats::older::slots; ++n) {
        mess_typ& s = board->inside[n];
        auto* p = formats::bytes_of(s);
        for (std::size_t i = 0; i < sizeof s; ++i) p[i] = static_cast<std::uint8_t>(n * 37 + i * 11);
        const std::uint8_t h = data[1 + n];
        s.state = states[(h >> 3) & 3];
        s.real_syno = aliases[h & 7];
        s.typ = types[(h >> 5) & 3];
    }
    board->nodebridge.typ = formats::t_nix;

    // The frame.
    frame_bytes raw;
    fuzz::fill_repeating(reinterpret_cast<char*>(raw.data()), raw.size(), data + head, size - head);
    formats::frame_typ f;
    std::memcpy(&f, raw.data(), sizeof f);
    const std::uint8_t how = data[head];
    if (how & 0x80) f.slot.suser = ((how & 0x40) ? "elsewhere@" : nodebridge::this_box + "@") + aliases[how & 7];
    if (how & 0x20) f.slot.euser = "x@" + aliases[(how >> 3) & 3];
    std::memcpy(raw.data(), &f, sizeof f);
    formats::frame_typ as_cut = f;
    cut(as_cut.slot.suser);
    cut(as_cut.slot.euser);
    cut(as_cut.slot.data);
    // A frame known by its contents keeps that mark when it is passed on.
    if (as_cut.filler != nodebridge::frame_by_contents) as_cut.filler = 0;
    const std::string expected_out(reinterpret_cast<const char*>(&as_cut), sizeof as_cut);

    message_typ before;
    std::memcpy(&before, board, sizeof before);
    for (auto& l : lines) {
        l.in.clear();
        l.out.clear();
    }
    auto& in = lines[static_cast<std::size_t>(from - 1)].in;
    in.insert(in.end(), raw.begin(), raw.end());
    nodebridge::handle_link();
    FUZZ_CHECK("fast-frame-taken", in.empty());

    const bool ours = box_of(as_cut.slot.suser.view()) == nodebridge::this_box;
    for (int k = 1; k <= ports; ++k) {
        const std::string& out = lines[static_cast<std::size_t>(k - 1)].out;
        if (ours || k == from) FUZZ_CHECK("fast-frame-out-nowhere", out.empty());
        else FUZZ_CHECK("fast-frame-passed-on", out == expected_out);
    }
    FUZZ_CHECK("fast-bridge-slot-frame", std::memcmp(formats::bytes_of(board->nodebridge) + 1,
                                                     formats::bytes_of(as_cut.slot) + 1, sizeof as_cut.slot - 1) == 0);
    FUZZ_CHECK("fast-bridge-slot-free", formats::load_typ(board->nodebridge.typ) == formats::t_nix);

    // Where it is to go, by the rules.
    std::size_t n = formats::older::slots;
    if (ours) {
        const std::string who = alias_of(as_cut.slot.euser.view());
        n = 0;
        while (n < formats::older::slots && before.inside[n].real_syno.view() != who) ++n;
        if (n < formats::older::slots && (before.inside[n].state != formats::s_online ||
                                          as_cut.slot.typ < formats::t_mes || as_cut.slot.typ > formats::t_akt))
            n = formats::older::slots;
    }
    const bool busy = n < formats::older::slots && before.inside[n].typ != formats::t_nix;
    if (busy) {
        // Nothing yet; once the line has taken what it had, the message follows within the wait.
        FUZZ_CHECK("fast-busy-waits", std::memcmp(board, &before, sizeof before.inside) == 0);
        formats::store_typ(board->inside[n].typ, formats::t_nix);
        before.inside[n].typ = formats::t_nix;
        passes(2);
    }
    for (std::size_t k = 0; k < formats::older::slots; ++k) {
        mess_typ expected = before.inside[k];
        if (k == n) {
            expected.from_syno = as_cut.slot.suser.view().substr(0, nodebridge::from_syno_length);
            expected.from_line = nodebridge::relayed_from_line;
            expected.data = as_cut.slot.data.view();
            expected.typ = as_cut.slot.typ;
        }
        FUZZ_CHECK(k == n ? "fast-delivered" : "fast-other-slots-unchanged",
                   std::memcmp(&board->inside[k], &expected, sizeof expected) == 0);
    }
    // Nothing may wait into the next input.
    wait_clock::sleep_ms(static_cast<unsigned>(nodebridge::slot_wait.count()) + 1000);
    passes(2);
    FUZZ_CHECK("fast-bridge-settles", nodebridge::quiet_ms() > 0);
    return 0;
}
