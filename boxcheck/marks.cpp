// The marks of live chat copies and slot claims, as the chat and the node bridge leave them.
#include "boxcheck/marks.hpp"

#include "platform/memory/memory.hpp"
#include "units/chat/chat.hpp"

namespace boxcheck::marks {

bool marked(const formats::swap_typ& rec) {
    const std::uint32_t m = chat::tail_of(rec).magic;
    return m == chat::magic || m == chat::marked;
}

bool ours(const formats::swap_typ& rec) {
    if (!marked(rec) || rec.count > chat::text_room || rec.name.len > 40) return false;
    formats::swap_typ again = rec;
    const chat::tail_typ t = chat::tail_of(rec);
    chat::seal_with(again, t);
    return chat::tail_of(again).check == t.check;
}

verdict copy_on_line(const swap_users& users, std::uint8_t line, const formats::swap_typ& rec) {
    if (!ours(rec)) return verdict::unmarked;
    // A copy that holds its line's lock marks its records so: the lock alone tells, also while
    // other copies hold the file.
    if (chat::tail_of(rec).magic == chat::marked)
        return users.locked && users.locked(chat::lock_position(line)) ? verdict::alive : verdict::dead;
    return users.held_by_others ? verdict::alive : verdict::dead;
}

void mark_left(formats::swap_typ& rec) {
    rec.state = formats::swap_left;
    chat::seal_with(rec, chat::tail_of(rec));
}

verdict claim_owner(const std::uint8_t& typ) { return memory::claim_alive(typ) ? verdict::alive : verdict::dead; }

bool free_dead_claim(std::uint8_t& typ) { return memory::release_orphan(typ, t_claimed); }

}  // namespace boxcheck::marks
