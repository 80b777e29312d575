// userexport on the two layouts of users.dat and on a cut-off last record, against card files made and checked by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::run_program;
using test_support::temp_dir;
using test_support::write_bytes;
using bytes = std::vector<std::uint8_t>;

const fs::path fixtures = fs::path(ORBIT_FIXTURES) / "userexport";

struct layout_case {
    const char* name;
    const char* fixture;  // <fixture>.users.dat in, <fixture>.users.krt expected
    std::string out;      // the screen
    std::string err;      // a part of standard error, or "" for none at all
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

class userexport_layouts : public ::testing::TestWithParam<layout_case> {};

TEST_P(userexport_layouts, writes_the_cards_checked_by_hand) {
    const layout_case& c = GetParam();
    temp_dir dir;
    fs::copy_file(fixtures / (std::string(c.fixture) + ".users.dat"), dir / "users.dat");
    auto r = run_program("userexport", {}, {}, {}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    const bytes krt = read_bytes(dir / "users.krt");
    EXPECT_EQ(krt.size(), 2900u);
    EXPECT_EQ(krt, read_bytes(fixtures / (std::string(c.fixture) + ".users.krt")));
}

INSTANTIATE_TEST_SUITE_P(
    files, userexport_layouts,
    ::testing::Values(
        // Two export records and 10 bytes of a third (1900 bytes): two cards, a normal end; the
        // left-out bytes are told beside the screen.
        layout_case{"export_records_with_a_partial_last_one", "export_partial", "Hole Daten..\nfertig.\n",
                    "the last 10 bytes of users.dat are no whole user record (945 bytes); left out"},
        // The mailbox's own file of two current records (15270 bytes, no multiple of 945).
        layout_case{"current_records_as_acctmig_writes_them", "current", "Hole Daten..\nfertig.\n",
                    "users.dat read as the current user file layout (7635 bytes per user)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A size of current records whose strings do not fit their fields is a file of export records
// after all (16 of them hold 15120 bytes; 15270 is 16 export records and a partial one).
TEST(userexport_layouts, a_current_size_with_strings_outside_their_fields_is_read_as_export_records) {
    temp_dir dir;
    bytes dat = read_bytes(fixtures / "current.users.dat");
    dat[7635 + 123] = 41;  // the second user's strasse claims 41 of its 40 characters
    write_bytes(dir / "users.dat", dat);
    auto r = run_program("userexport", {}, {}, {}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Hole Daten" + std::string(16, '.') + "\nfertig.\n");
    EXPECT_NE(r.err.find("the length byte of strasse in record 2 lies outside its field"), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(dir / "users.krt").size(), 2324u + 16 * 288);
}

// 481005 bytes are 509 export records and 63 current ones: the size says nothing, so the
// export layout holds, as it always did.
TEST(userexport_layouts, a_size_that_fits_both_layouts_is_read_as_export_records) {
    temp_dir dir;
    bytes dat;
    const bytes one = read_bytes(fixtures / "current.users.dat");
    while (dat.size() < 481005) dat.insert(dat.end(), one.begin(), one.end());
    dat.resize(481005);
    write_bytes(dir / "users.dat", dat);
    auto r = run_program("userexport", {}, {}, {}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Hole Daten" + std::string(509, '.') + "\nfertig.\n");
    EXPECT_NE(r.err.find("fits both"), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(dir / "users.krt").size(), 2324u + 509 * 288);
}

// What a sysop does: acctmig makes users.dat from users.bak, userexport exports it. Every card
// carries the user's own fields.
TEST(userexport_layouts, exports_the_users_dat_that_acctmig_writes) {
    temp_dir dir;
    fs::create_directory(dir / "mail");
    // Two old records (28159 bytes each) that carry the fixture's users: the first 570 bytes are
    // the same in both layouts.
    const bytes current = read_bytes(fixtures / "current.users.dat");
    bytes old(2 * 28159, 0);
    for (int k = 0; k < 2; ++k)
        std::copy(current.begin() + k * 7635, current.begin() + k * 7635 + 570, old.begin() + k * 28159);
    write_bytes(dir / "mail" / "users.bak", old);
    auto m = run_program("acctmig", {}, {}, {{"ORBIT_DRIVE_F", dir.str()}});
    ASSERT_EQ(m.exit_code, 0) << m.out << m.err;
    auto r = run_program("userexport", {}, {}, {}, dir / "mail");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Hole Daten..\nfertig.\n");
    EXPECT_EQ(read_bytes(dir / "mail" / "users.krt"), read_bytes(fixtures / "current.users.krt"));
}

}  // namespace
