// The pop-up's text and start column in both versions of the board unit.
#include <gtest/gtest.h>

#include "units/multi/multi.hpp"

namespace {

// Checks the text a pop-up shows and the screen column it starts in, for both versions, and that a
// reset clears what was set. The unit keeps its state in namespace variables, so the pop-up tests
// call multi::reset first and then start_up, which picks the wording popup_text uses. popup_column
// is given only a length, so the size of the built text is handed on to it.
struct row {
    multi::version v;
    std::string from;
    int line;
    std::string data;
    std::string text;
    int column;
};

TEST(popup_text, is_built_and_placed_as_each_version_does) {
    for (const row& r : std::vector<row>{
             {multi::version::older, "Hans", 3, "Hallo", "Hans (Line 3): Hallo", 30},
             {multi::version::newer, "Hans", 3, "Hallo", "Von Hans (Line 3): Hallo", 28},
             {multi::version::older, "orbit@Maria", 51, "Gute Nacht", "orbit@Maria (Line 51): Gute Nacht", 24},
             {multi::version::older, "", 0, "", " (Line 0): ", 35},
         }) {
        multi::reset();
        multi::start_up(r.v);
        std::string t = multi::popup_text(r.from, static_cast<std::uint8_t>(r.line), r.data);
        EXPECT_EQ(t, r.text);
        // The column is 40 less half the length, rounded down: 20 characters give 30, 33 give 40 -
        // 16 = 24.
        EXPECT_EQ(multi::popup_column(t.size()), r.column) << t;
    }
}

TEST(popup_text, long_texts_start_at_column_1_and_are_kept_to_255_characters) {
    multi::reset();
    multi::start_up(multi::version::newer);
    EXPECT_EQ(multi::popup_column(78), 1);
    EXPECT_EQ(multi::popup_column(79), 1);
    EXPECT_EQ(multi::popup_column(80), 1);   // 40 - 40 would be column 0
    EXPECT_EQ(multi::popup_column(255), 1);  // and far off the screen
    std::string t = multi::popup_text(std::string(40, 'a'), 200, std::string(255, 'x'));
    EXPECT_EQ(t.size(), 255u);
    // The prefix takes 4 + 40 + 13 = 57 characters, so 198 of the 255 x are kept; the cut falls on
    // the end of the data.
    EXPECT_EQ(t.substr(0, 57), "Von " + std::string(40, 'a') + " (Line 200): ");
    EXPECT_EQ(t.back(), 'x');
}

}  // namespace

namespace {

// A reset puts every variable of the unit back as at program start.
TEST(multi_reset, gives_the_unit_back_as_at_program_start) {
    multi::start_up(multi::version::newer);
    multi::netz_user = 3;
    multi::multi_ready = true;
    multi::at_work = true;
    multi::h_str = "Von Hans";
    multi::sys_name = "other.krl";
    multi::multitasker = memory::make_far(0x2E4A, 0x0006);
    // The values set above differ from the start values, so a variable that reset missed would
    // fail below.
    multi::reset();
    EXPECT_EQ(multi::active, multi::version::older);
    EXPECT_EQ(multi::netz_user, 0);
    EXPECT_FALSE(multi::multi_ready);
    EXPECT_FALSE(multi::at_work);
    EXPECT_TRUE(multi::h_str.empty());
    EXPECT_EQ(multi::sys_name, "system.krl");
    EXPECT_EQ(multi::multitasker.segment.get(), 0);
    EXPECT_EQ(multi::multitasker.offset.get(), 0);
    EXPECT_FALSE(multi::board_file_open);
}

}  // namespace
