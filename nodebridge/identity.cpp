// A frame's identity: a stamp in bytes that receivers ignore, its check, and the bounded memory of stamps seen.
//
// A box stamps every frame it sends first: 12 bytes at the very end of the first of `suser`,
// `euser` and `data` whose text leaves that much room behind its length (bytes that every
// receiver ignores and every bridge passes on as they stand): the box (a hash of its name, 4
// bytes), a sequence number (4 bytes, from a random start at each run) and a check (4 bytes) over
// `typ`, the three texts as sent (length and characters) and the box and number. A stamp counts
// only where its check matches the frame, so bytes an older box or a shorter message left
// behind the lengths never make a new message look like one seen before. A frame whose three
// texts leave no room is marked by its filler byte instead and known by its contents. Frames
// without either are handled as ever, every time they come.
#include <cstring>
#include <random>
#include <unordered_set>

#include "nodebridge/bridge.hpp"

namespace nodebridge {

namespace {

constexpr std::size_t stamp_size = 12;
constexpr std::uint8_t by_contents = frame_by_contents;
// Identities remembered: two generations, the older dropped when the newer is full.
constexpr std::size_t generation = 4096;

std::uint64_t fnv(std::uint64_t h, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= b[i];
        h *= 0x100000001B3ULL;
    }
    return h;
}
constexpr std::uint64_t fnv_start = 0xCBF29CE484222325ULL;

template <std::size_t N>
std::uint64_t text_hash(std::uint64_t h, const formats::pstring<N>& s) {
    const std::uint8_t len = std::min<std::uint8_t>(s.len, N);
    h = fnv(h, &len, 1);
    return fnv(h, s.chars, len);
}

std::uint64_t contents(const formats::older::nodebridge_typ& s) {
    std::uint64_t h = fnv(fnv_start, &s.typ, 1);
    h = text_hash(h, s.suser);
    h = text_hash(h, s.euser);
    return text_hash(h, s.data);
}

std::uint32_t check_of(const formats::older::nodebridge_typ& s, const std::uint8_t* id) {
    return static_cast<std::uint32_t>(fnv(contents(s), id, 8));
}

std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void store32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The place of a stamp in a text, when the text leaves room for it.
template <std::size_t N>
std::uint8_t* room(formats::pstring<N>& s) {
    return s.len + stamp_size <= N ? s.chars + N - stamp_size : nullptr;
}

std::uint32_t sequence = 0;
bool seeded = false;

std::unordered_set<std::uint64_t> newer, older;

}  // namespace

bool identity_of(const formats::frame_typ& f, std::uint64_t& id) {
    formats::frame_typ copy = f;
    for (std::uint8_t* p : {room(copy.slot.suser), room(copy.slot.euser), room(copy.slot.data)}) {
        if (!p) continue;
        if (load32(p + 8) != check_of(copy.slot, p)) continue;
        id = std::uint64_t{load32(p)} << 32 | load32(p + 4);
        return true;
    }
    if (f.filler == by_contents) {
        // Kept apart from stamps by its top bit.
        id = contents(f.slot) | 1ULL << 63;
        return true;
    }
    return false;
}

bool stamp(formats::frame_typ& f) {
    if (!seeded) {
        seeded = true;
        sequence = std::random_device{}();
    }
    std::uint8_t id[8];
    store32(id, static_cast<std::uint32_t>(fnv(fnv_start, this_box.data(), this_box.size())));
    store32(id + 4, sequence++);
    for (std::uint8_t* p : {room(f.slot.suser), room(f.slot.euser), room(f.slot.data)}) {
        if (!p) continue;
        std::memcpy(p, id, 8);
        store32(p + 8, check_of(f.slot, id));
        return true;
    }
    f.filler = by_contents;
    return false;
}

void forget_identities() {
    newer.clear();
    older.clear();
}

bool first_time(const formats::frame_typ& f) {
    std::uint64_t id = 0;
    if (!identity_of(f, id)) return true;
    if (newer.count(id) || older.count(id)) return false;
    if (newer.size() >= generation) {
        older.swap(newer);
        newer.clear();
    }
    newer.insert(id);
    return true;
}

}  // namespace nodebridge
