// The mailbox statistics record of info.dat, in its current and its older, shorter form.
#pragma once

#include <cstddef>

#include "formats/fields.hpp"

namespace formats {

struct info_typ {
    le32 anrufe;  // kept by the mailbox
    le32 up;
    le32 down;
    pstring<80> lastcaller;
    boolean chat;
    le32 counter;  // the number that the next indexed message receives
    pstring<40> nummer;
};
static_assert(sizeof(info_typ) == 139);
static_assert(offsetof(info_typ, anrufe) == 0);
static_assert(offsetof(info_typ, up) == 4);
static_assert(offsetof(info_typ, down) == 8);
static_assert(offsetof(info_typ, lastcaller) == 12);
static_assert(offsetof(info_typ, chat) == 93);
static_assert(offsetof(info_typ, counter) == 94);
static_assert(offsetof(info_typ, nummer) == 98);

// The form that the node bridge's build declares: everything up to and including `chat`.
constexpr std::size_t old_info_size = 94;

}  // namespace formats
