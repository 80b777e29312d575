// The split chatter's swap file ch_swap.krl: a 4 x 4 matrix of 10045-byte records, one per writer and reader line.
//
// Line w writes the record for line r (both 1 to 4) at (w - 1) x 40180 + (r - 1) x 10045. The
// setup program writes the 40180 zero bytes of writer line 1; the other records come into being
// when they are first written, and a record behind the end of the file reads as empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/fields.hpp"

namespace formats {

// `state` of a swap record.
enum : std::uint8_t {
    swap_never = 0,   // never written
    swap_left = 2,    // the writer has left the chat
    swap_joined = 4,  // the writer takes part in the chat
};

constexpr std::size_t swap_data_size = 10000;
constexpr std::uint8_t swap_lines = 4;

struct swap_typ {
    std::uint8_t state;
    pstring<40> name;
    std::uint8_t from_line;  // the line of the copy that last appended text
    le16 count;              // text bytes waiting in data
    std::uint8_t data[swap_data_size];
};
static_assert(sizeof(swap_typ) == 10045 && alignof(swap_typ) == 1);
static_assert(offsetof(swap_typ, state) == 0);
static_assert(offsetof(swap_typ, name) == 1);
static_assert(offsetof(swap_typ, from_line) == 42);
static_assert(offsetof(swap_typ, count) == 43);
static_assert(offsetof(swap_typ, data) == 45);

constexpr std::int32_t swap_record_size = 10045;
constexpr std::int32_t swap_writer_size = 4 * swap_record_size;  // 40180: the records of one writer
constexpr std::int32_t swap_file_size = 4 * swap_writer_size;    // 160720: the whole matrix
static_assert(swap_writer_size == 40180 && swap_file_size == 160720);

// Where the record that line `writer` holds for line `reader` lies; a 32-bit file position.
constexpr std::int32_t swap_position(std::uint8_t writer, std::uint8_t reader) {
    return (static_cast<std::int32_t>(writer) - 1) * swap_writer_size +
           (static_cast<std::int32_t>(reader) - 1) * swap_record_size;
}
static_assert(swap_position(1, 1) == 0);
static_assert(swap_position(4, 3) == 140630);
static_assert(swap_position(4, 4) + swap_record_size == swap_file_size);

}  // namespace formats
