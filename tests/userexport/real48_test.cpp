// The address manager's 6-byte real: 1.0 as it stands in users.krt, and numbers there and back.
#include <gtest/gtest.h>

#include <array>

#include "formats/user.hpp"

namespace {

// Copies the six bytes into a std::array, which EXPECT_EQ can compare as a whole.
std::array<std::uint8_t, 6> bytes_of(const formats::real48& r) {
    std::array<std::uint8_t, 6> a{};
    for (int i = 0; i < 6; ++i) a[i] = r.b[i];
    return a;
}

// Checks each row in both directions. 10.0 is 1.25 * 2^3: the exponent byte is 0x81 + 3 = 0x84,
// and the fraction 0.25 * 128 gives 0x20 in the last byte, whose top bit is the sign.
TEST(real48, known_numbers_have_their_bytes) {
    struct row {
        double v;
        std::array<std::uint8_t, 6> b;
    };
    const row rows[] = {
        {1.0, {0x81, 0, 0, 0, 0, 0}},     {0.0, {0, 0, 0, 0, 0, 0}},       {0.5, {0x80, 0, 0, 0, 0, 0}},
        {-2.0, {0x82, 0, 0, 0, 0, 0x80}}, {3.0, {0x82, 0, 0, 0, 0, 0x40}}, {10.0, {0x84, 0, 0, 0, 0, 0x20}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(bytes_of(formats::real48::from(r.v)), r.b) << r.v;
        formats::real48 x;
        for (int i = 0; i < 6; ++i) x.b[i] = r.b[i];
        EXPECT_EQ(x.value(), r.v) << r.v;
    }
}

TEST(real48, thirty_nine_bits_of_fraction_survive) {
    for (double v : {0.1, -123.456, 1e-30, 6.02e23, 1.0 + 1.0 / 549755813888.0}) {
        double back = formats::real48::from(v).value();
        // The tolerance scales with the value, since the numbers run from 1e-30 to 6.02e23.
        EXPECT_NEAR(back, v, std::abs(v) * 2e-12) << v;
    }
}

}  // namespace
