// The memory stand-in: the box's conventional memory, shared between processes, and far pointers.
//
// The first mebibyte of the old PC is a file of exactly 1 MiB mapped shared by every process
// that attaches to it. A far pointer (offset, segment, as it lies in memory) stands for the
// linear address segment × 16 + offset inside it. The creator holds an OFD read lock on the
// byte just behind the mapping for as long as it lives, so an attacher can tell a memory whose
// owner has gone from a live one; the lock is not part of the memory's contents.
//
// The kernel's publication file, system.krl, holds the board's far pointer in its first four
// bytes, then the host path of the mapping (UTF-8), then a line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/fields.hpp"

namespace memory {

constexpr std::size_t conventional_size = std::size_t{1} << 20;

struct far_pointer {
    formats::le16 offset;
    formats::le16 segment;

    bool nil() const { return offset == 0 && segment == 0; }
    std::uint32_t linear() const { return std::uint32_t{segment} * 16u + offset; }
};
static_assert(sizeof(far_pointer) == 4);
static_assert(offsetof(far_pointer, offset) == 0 && offsetof(far_pointer, segment) == 2);

far_pointer make_far(std::uint16_t segment, std::uint16_t offset);

enum class result {
    ok,
    missing,     // no such file
    not_memory,  // not a regular file of exactly conventional_size bytes
    no_owner,    // nobody holds the memory any more: its creator has ended
    failed,      // the host refused (permissions, no space)
};

// Creates a fresh, zeroed memory at host_path and maps it; this process owns it until
// release(). A memory that was at that path before is replaced, never truncated under the
// processes that still map it.
result create(const std::string& host_path);

// Maps the memory at host_path, read and write.
result attach(const std::string& host_path);

// Unmaps (and, for the owner, gives up the ownership lock). Nothing is removed.
void release();

bool attached();
bool owner_alive();  // the memory's creator still holds it (always true for the creator itself)

// A writer's claim on a free slot, by the slot's type byte: taken from 0 to `claimed` while
// the writer holds the byte's owner mark, an OFD write lock on the byte at conventional_size + 1
// + the type byte's place (behind the memory, so nothing an attacher reads changes), and given
// up when the writer publishes. The mark goes with the writer's process however it ends, so a
// claim whose writer was killed can be told from a live one. Every writer of the board takes its
// claims this way; a reader decides by the type byte alone, as ever.
//   claim            mark taken, then 0 -> claimed; false (nothing held) when the slot is not
//                    free or another writer holds its mark
//   publish          the type stored (release), then the mark given up
//   release_orphan   a slot left claimed by a writer that holds no mark (one that has ended)
//                    goes back to 0; a live writer's claim, this process's own included, stays
//   claim_alive      whether a live writer (this process included) holds the slot's mark: a
//                    look only, for a checker that judges before it mends
bool claim(std::uint8_t& typ, std::uint8_t claimed);
void publish(std::uint8_t& typ, std::uint8_t value);
bool release_orphan(std::uint8_t& typ, std::uint8_t claimed);
bool claim_alive(const std::uint8_t& typ);

// The bytes at a far pointer, or nullptr when nothing is attached, the pointer is nil or the
// `bytes` behind it do not lie wholly inside the memory.
void* resolve(far_pointer p, std::size_t bytes);
template <typename T>
T* resolve_as(far_pointer p) {
    return static_cast<T*>(resolve(p, sizeof(T)));
}

// The contents of system.krl for a board at `where` in the memory at mapping_path.
std::vector<std::uint8_t> publication(far_pointer where, std::string_view mapping_path);

// The mapping path that follows the four address bytes: the bytes up to a line feed, NUL or
// the end.
std::string mapping_path_of(std::string_view after_address);

// The whole publication read back; a file shorter than the address holds nil.
struct published {
    far_pointer where{};
    std::string mapping_path;
};
published parse_publication(std::string_view bytes);

}  // namespace memory
