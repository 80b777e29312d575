// The node message board: one slot per line, in the older and the newer layout, and the bridge slot.
//
// Slots are shared between the kernel and the programs on all lines without a lock. Readers
// decide by `typ` alone; a writer fills a free slot (typ 0) and sets `typ` last, and the reader
// on the slot's line sets it back to 0 once it has taken the text. `typ` is therefore read with
// acquire and written with release (load_typ, store_typ); every other field is plain.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "formats/fields.hpp"

namespace formats {

// Message types (`typ`).
enum : std::uint8_t {
    t_nix = 0,  // the slot is free
    t_mes = 1,  // a text message for the line's user
    t_cha = 2,
    t_kon = 3,
    t_sen = 4,
    t_emp = 5,
    t_akt = 6,
    t_min = 7,  // newer layout only
    t_bla = 8,  // newer layout only
    t_log = 9,  // newer layout only
};

// Line states (`state`).
enum : std::uint8_t {
    s_offline = 0,
    s_outside = 1,
    s_online = 2,  // a user is on the line; the node bridge delivers only to these lines
    s_konferenz = 3,
    s_chat = 4,
    s_mine_single = 5,  // newer layout only
    s_mine_multi = 6,   // newer layout only
    s_mine_wait = 7,    // newer layout only
    re_login = 128,     // newer layout only
};

constexpr std::size_t mess_size = 394;

// Layout A: the board in the kernel's memory, as the node bridge sees it.
namespace older {

struct mess_typ {
    std::uint8_t typ;
    std::uint8_t state;
    pstring<40> real_syno;  // alias of the user on this line
    std::uint8_t real_line;
    pstring<40> from_syno;  // alias of the sender of the waiting message
    std::uint8_t from_line;
    pstring<40> aktion;
    pstring<10> baud;
    pstring<255> data;  // text of the waiting message
};
static_assert(sizeof(mess_typ) == mess_size);
static_assert(offsetof(mess_typ, typ) == 0);
static_assert(offsetof(mess_typ, state) == 1);
static_assert(offsetof(mess_typ, real_syno) == 2);
static_assert(offsetof(mess_typ, real_line) == 43);
static_assert(offsetof(mess_typ, from_syno) == 44);
static_assert(offsetof(mess_typ, from_line) == 85);
static_assert(offsetof(mess_typ, aktion) == 86);
static_assert(offsetof(mess_typ, baud) == 127);
static_assert(offsetof(mess_typ, data) == 138);

// The bridge slot: a message for another box, and the node bridge's copy of every frame it receives.
struct nodebridge_typ {
    std::uint8_t typ;    // not 0: a message waits
    pstring<160> suser;  // box "@" user of the sender
    pstring<160> euser;  // box "@" alias of the recipient
    std::uint8_t from_line;
    std::uint8_t to_line;
    pstring<255> data;
};
static_assert(sizeof(nodebridge_typ) == 581);
static_assert(offsetof(nodebridge_typ, typ) == 0);
static_assert(offsetof(nodebridge_typ, suser) == 1);
static_assert(offsetof(nodebridge_typ, euser) == 162);
static_assert(offsetof(nodebridge_typ, from_line) == 323);
static_assert(offsetof(nodebridge_typ, to_line) == 324);
static_assert(offsetof(nodebridge_typ, data) == 325);

constexpr int slots = 8;

struct message_typ {
    mess_typ inside[slots];  // line n is inside[n - 1]
    nodebridge_typ nodebridge;
};
static_assert(sizeof(message_typ) == 3733);
static_assert(offsetof(message_typ, inside) == 0);
static_assert(offsetof(message_typ, nodebridge) == 3152);

// The mailbox's declarations that go with this layout.
constexpr int max_ports = 8;
constexpr int konsole = 4;

}  // namespace older

// Layout B: one slot per 394-byte record of a board file.
namespace newer {

struct mess_typ {
    std::uint8_t typ;
    std::uint8_t state;
    pstring<40> from_syno;
    std::uint8_t from_line;
    pstring<40> real_syno;
    std::uint8_t real_line;
    pstring<255> data;
    pstring<40> aktion;
    pstring<10> baud;
};
static_assert(sizeof(mess_typ) == mess_size);
static_assert(offsetof(mess_typ, typ) == 0);
static_assert(offsetof(mess_typ, state) == 1);
static_assert(offsetof(mess_typ, from_syno) == 2);
static_assert(offsetof(mess_typ, from_line) == 43);
static_assert(offsetof(mess_typ, real_syno) == 44);
static_assert(offsetof(mess_typ, real_line) == 85);
static_assert(offsetof(mess_typ, data) == 86);
static_assert(offsetof(mess_typ, aktion) == 342);
static_assert(offsetof(mess_typ, baud) == 383);

constexpr int slots = 11;

struct message_typ {
    mess_typ inside[slots];
};
static_assert(sizeof(message_typ) == 4334);

constexpr int max_ports = 10;
constexpr int konsole = 8;
constexpr int wartungs_node = 9;

}  // namespace newer

// The publishing field of a slot, read and written across processes.
inline std::uint8_t load_typ(const std::uint8_t& typ) {
    return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(typ)).load(std::memory_order_acquire);
}
inline void store_typ(std::uint8_t& typ, std::uint8_t value) {
    std::atomic_ref<std::uint8_t>(typ).store(value, std::memory_order_release);
}
static_assert(std::atomic_ref<std::uint8_t>::is_always_lock_free,
              "a slot's typ is shared between processes, which needs a lock-free byte");

}  // namespace formats
