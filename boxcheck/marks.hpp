// How the box checker tells a live chat copy or slot claim from a dead one: by the marks that
// the chat and the node bridge leave. Kept in one place, so that a new mark changes only this.
#pragma once

#include <cstdint>
#include <functional>

#include "formats/board.hpp"
#include "formats/swap.hpp"

namespace boxcheck::marks {

enum class verdict {
    alive,     // a program is there: nothing to do
    dead,      // the mark says nobody is there: the record or claim may be mended
    unmarked,  // nothing tells: reported, never mended
};

// --- the chat's swap file ---
// What the checker learnt of the swap file's users when it opened it.
struct swap_users {
    bool held_by_others = false;               // some program holds the file open (the checker could not deny all)
    std::function<bool(std::int64_t)> locked;  // whether a running program locks that byte
};
// Whether our chat's mark is on the record, whole: its tail's magic and a matching check.
bool ours(const formats::swap_typ& rec);
bool marked(const formats::swap_typ& rec);  // the magic alone, whatever the check
// Whether the copy that wrote `rec` as line `line` is alive. A copy whose records carry the
// lock mark holds its line's lock byte while it runs: the lock tells. Older copies hold the swap
// file open for as long as they run, and nothing more tells their lines apart: while anybody
// holds the file every such line counts as alive, and only when nobody does is a record of ours
// that says "in the chat" a dead copy's.
verdict copy_on_line(const swap_users& users, std::uint8_t line, const formats::swap_typ& rec);
// The record of a dead copy as the copy would have left it: state 2, sealed again.
void mark_left(formats::swap_typ& rec);

// --- the board ---
// A slot claimed by a writer (type FFh) that has not filled it: whether the writer is alive.
// Every writer of the board holds the claim's owner mark until it fills the slot, and the mark
// goes with its process however it ends: a claim without a live mark is a dead writer's.
constexpr std::uint8_t t_claimed = 0xFF;
verdict claim_owner(const std::uint8_t& typ);
// Gives a dead writer's claim back (type 0), unless a writer has taken the slot meanwhile.
bool free_dead_claim(std::uint8_t& typ);

}  // namespace boxcheck::marks
