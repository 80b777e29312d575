// The pop-up's text and start column in both versions of the board unit.
#include <gtest/gtest.h>

#include "units/multi/multi.hpp"

namespace {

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
        multi::active = r.v;
        std::string t = multi::popup_text(r.from, static_cast<std::uint8_t>(r.line), r.data);
        EXPECT_EQ(t, r.text);
        EXPECT_EQ(multi::popup_column(t.size()), r.column) << t;
    }
}

TEST(popup_text, long_texts_start_at_column_1_and_are_kept_to_255_characters) {
    multi::active = multi::version::newer;
    EXPECT_EQ(multi::popup_column(78), 1);
    EXPECT_EQ(multi::popup_column(79), 1);
    EXPECT_EQ(multi::popup_column(80), 1);   // 40 - 40 would be column 0
    EXPECT_EQ(multi::popup_column(255), 1);  // and far off the screen
    std::string t = multi::popup_text(std::string(40, 'a'), 200, std::string(255, 'x'));
    EXPECT_EQ(t.size(), 255u);
    EXPECT_EQ(t.substr(0, 57), "Von " + std::string(40, 'a') + " (Line 200): ");
    EXPECT_EQ(t.back(), 'x');
}

}  // namespace
