// Byte-backed field types for the packed records of the mailbox files and the kernel's memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace formats {

// Every field is an array of bytes, so a record made of them has alignment 1 and no padding:
// it is its bytes and can be read, written and shared in memory as it stands.
template <typename T, std::size_t W>
struct le_int {
    std::uint8_t b[W];

    constexpr T get() const {
        using U = std::make_unsigned_t<T>;
        U v = 0;
        for (std::size_t i = 0; i < W; ++i) v |= static_cast<U>(static_cast<U>(b[i]) << (8 * i));
        return static_cast<T>(v);
    }
    constexpr void set(T value) {
        using U = std::make_unsigned_t<T>;
        U v = static_cast<U>(value);
        for (std::size_t i = 0; i < W; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    constexpr operator T() const { return get(); }
    constexpr le_int& operator=(T value) {
        set(value);
        return *this;
    }
};

using le16 = le_int<std::uint16_t, 2>;  // Word
using sle16 = le_int<std::int16_t, 2>;  // Integer
using le32 = le_int<std::int32_t, 4>;   // Longint
using ule32 = le_int<std::uint32_t, 4>;
using comp64 = le_int<std::int64_t, 8>;  // Comp
static_assert(sizeof(le16) == 2 && alignof(le16) == 1);
static_assert(sizeof(le32) == 4 && alignof(le32) == 1);
static_assert(sizeof(comp64) == 8 && alignof(comp64) == 1);

using boolean = std::uint8_t;  // 0 false, 1 true

// string[N]: one length byte, then N character bytes (code page 437). Only the first `len`
// bytes mean anything; the rest keep whatever was there, as in the files the mailbox writes.
template <std::size_t N>
struct pstring {
    static_assert(N >= 1 && N <= 255);
    std::uint8_t len;
    std::uint8_t chars[N];

    static constexpr std::size_t capacity = N;

    std::size_t size() const { return std::min<std::size_t>(len, N); }
    bool empty() const { return len == 0; }
    std::string str() const { return std::string(reinterpret_cast<const char*>(chars), size()); }
    std::string_view view() const { return {reinterpret_cast<const char*>(chars), size()}; }
    operator std::string() const { return str(); }

    // A longer text is cut to N characters; the bytes behind the new length are left alone.
    void assign(std::string_view s) {
        std::size_t n = std::min(s.size(), N);
        // An empty view may carry no pointer at all, and memcpy must never be handed one.
        if (n != 0) std::memcpy(chars, s.data(), n);
        len = static_cast<std::uint8_t>(n);
    }
    pstring& operator=(std::string_view s) {
        assign(s);
        return *this;
    }
    bool operator==(std::string_view s) const { return view() == s; }
};
static_assert(sizeof(pstring<40>) == 41 && alignof(pstring<40>) == 1);
static_assert(sizeof(pstring<255>) == 256);

// Date and time records of the mailbox files: four words each.
struct date_typ {
    le16 jahr;   // year
    le16 tag;    // day of month
    le16 monat;  // month
    le16 tdw;    // day of week, 0 = Sunday
};
static_assert(sizeof(date_typ) == 8);
static_assert(offsetof(date_typ, tag) == 2 && offsetof(date_typ, monat) == 4 && offsetof(date_typ, tdw) == 6);

struct time_typ {
    le16 stunde;
    le16 minute;
    le16 sekunde;
    le16 hsekunde;  // hundredths
};
static_assert(sizeof(time_typ) == 8);

// The raw bytes of a record, for block reads and writes.
template <typename R>
std::uint8_t* bytes_of(R& r) {
    return reinterpret_cast<std::uint8_t*>(&r);
}
template <typename R>
const std::uint8_t* bytes_of(const R& r) {
    return reinterpret_cast<const std::uint8_t*>(&r);
}

}  // namespace formats
