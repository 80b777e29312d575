// The frame between two node bridges: the sending box's bridge slot, byte for byte, and a filler byte.
//
// 582 bytes with no header, marker or checksum, so the next 582 bytes on a line are one frame.
// A frame is outside input: its string length bytes may say more than a field holds, and the
// receiver cuts them (`cut_to_capacity`) before anything reads the strings.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "formats/board.hpp"

namespace formats {

struct frame_typ {
    older::nodebridge_typ slot;  // typ, suser, euser, from_line, to_line, data as the slot has them
    std::uint8_t filler;         // carries nothing; the receiver drops it
};
static_assert(sizeof(frame_typ) == 582);
static_assert(offsetof(frame_typ, slot) == 0);
static_assert(offsetof(frame_typ, filler) == 581);

constexpr std::size_t frame_size = sizeof(frame_typ);
constexpr std::uint8_t frame_filler = 0;

template <std::size_t N>
void cut_to_capacity(pstring<N>& s) {
    s.len = static_cast<std::uint8_t>(std::min<std::size_t>(s.len, N));
}

// Every string of the slot held within its field.
inline void cut_to_capacity(older::nodebridge_typ& slot) {
    cut_to_capacity(slot.suser);
    cut_to_capacity(slot.euser);
    cut_to_capacity(slot.data);
}

}  // namespace formats
