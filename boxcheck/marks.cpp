// The marks of live chat copies and slot claims, as the chat and the node bridge leave them.
#include "boxcheck/marks.hpp"

#include "units/chat/chat.hpp"

namespace boxcheck::marks {

bool marked(const formats::swap_typ& rec) { return chat::tail_of(rec).magic == chat::magic; }

bool ours(const formats::swap_typ& rec) {
    if (!marked(rec) || rec.count > chat::text_room || rec.name.len > 40) return false;
    formats::swap_typ again = rec;
    const chat::tail_typ t = chat::tail_of(rec);
    chat::seal_with(again, t);
    return chat::tail_of(again).check == t.check;
}

verdict copy_on_line(const swap_users& users, std::uint8_t, const formats::swap_typ& rec) {
    if (!ours(rec)) return verdict::unmarked;
    return users.held_by_others ? verdict::alive : verdict::dead;
}

void mark_left(formats::swap_typ& rec) {
    rec.state = formats::swap_left;
    chat::seal_with(rec, chat::tail_of(rec));
}

verdict claim_owner(const std::uint8_t*, std::size_t) { return verdict::unmarked; }

}  // namespace boxcheck::marks
