// orbit-kernel's area subcommand makes a new, empty file area that the importers take; its usage names the words it knows.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::run_program;
using test_support::temp_dir;
using bytes = std::vector<std::uint8_t>;

// The header as the file base format lays it out, written here field by field.
bytes expected_head(std::uint16_t security, const std::string& flags, const std::string& no_cost, bool upload,
                    std::uint16_t costs, std::uint16_t year, std::uint16_t day, std::uint16_t month,
                    std::uint16_t weekday) {
    // The fields add up to 2 + 2 + 81 + 11 + 1 + 5 * 2 = 107 bytes, the offset at which the first
    // entry starts.
    bytes h;
    // Low byte first whatever the host's byte order: 1996 is 0x07CC and goes in as CC 07.
    auto word = [&](std::uint16_t v) {
        h.push_back(static_cast<std::uint8_t>(v & 0xFF));
        h.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // A length byte, the characters, then zeros up to the width, so a field takes width + 1 bytes
    // whatever its text. The text must not be longer than the width, or the count of zeros wraps
    // around.
    auto text = [&](const std::string& s, std::size_t width) {
        h.push_back(static_cast<std::uint8_t>(s.size()));
        h.insert(h.end(), s.begin(), s.end());
        h.insert(h.end(), width - s.size(), 0);
    };
    word(0);  // files
    word(security);
    text(flags, 80);
    text(no_cost, 10);
    h.push_back(upload ? 1 : 0);
    word(costs);
    word(year);
    word(day);
    word(month);
    word(weekday);
    return h;
}

// Fixes the program's clock, so that the date in the header can be compared byte for byte. 24
// March 1996 was a Sunday, which the header counts as weekday 0.
const std::map<std::string, std::string> sunday{{"ORBIT_CLOCK", "1996-03-24 10:00:00"}};

TEST(kernel_area, writes_an_empty_catalogue_with_the_settings_given) {
    temp_dir box;
    // Neither files nor neu is there beforehand; the subcommand makes both levels.
    auto r = run_program(test_support::kernel_program,
                         {box.str(), "area", (box / "files" / "neu").string(), "--security", "20", "--costs", "3",
                          "--upload", "ja", "--flags", "AB", "--no-cost-flags", "Z"},
                         {}, sunday);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Neuer Dateibereich: " + (box / "files" / "neu" / "files.dat").string() + " (0 Dateien)\n");
    EXPECT_EQ(read_bytes(box / "files" / "neu" / "files.dat"), expected_head(20, "AB", "Z", true, 3, 1996, 24, 3, 0));
}

TEST(kernel_area, defaults_to_no_uploads_and_takes_a_dos_path) {
    temp_dir box;
    auto env = sunday;
    // Makes the box the drive C:, so the DOS path ends up as FILES/TOOLS below it, its case kept.
    env["ORBIT_DRIVE_C"] = box.str();
    auto r = run_program(test_support::kernel_program, {box.str(), "area", "C:\\FILES\\TOOLS"}, {}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_bytes(box / "FILES" / "TOOLS" / "files.dat"), expected_head(0, "", "", false, 0, 1996, 24, 3, 0));
}

TEST(kernel_area, an_existing_catalogue_is_left_as_it_is) {
    temp_dir box;
    fs::create_directory(box / "alt");
    // Nine characters are too short for a header, so the refusal rests on the file being there,
    // not on what is in it, and a rewrite would show.
    test_support::write_text(box / "alt" / "files.dat", "Eintraege");
    auto r = run_program(test_support::kernel_program, {box.str(), "area", (box / "alt").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("gibt es schon"), std::string::npos) << r.err;
    EXPECT_EQ(test_support::read_text(box / "alt" / "files.dat"), "Eintraege");
}

// In turn: no directory, one too many, an upload word that is not known, a security beyond the
// 16-bit field, and an unknown option. Cut to 16 bits, 70000 would quietly become 4464.
TEST(kernel_area, refuses_settings_it_does_not_know) {
    temp_dir box;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"area"},
             {"area", "a", "b"},
             {"area", "x", "--upload", "vielleicht"},
             {"area", "x", "--security", "70000"},
             {"area", "x", "--bogus", "1"},
         }) {
        std::vector<std::string> with{box.str()};
        with.insert(with.end(), args.begin(), args.end());
        EXPECT_EQ(run_program(test_support::kernel_program, with).exit_code, 2) << ::testing::PrintToString(args);
    }
    EXPECT_FALSE(fs::exists(box / "x"));
}

// The importers take the new area at once: its first entry lands behind the header.
TEST(kernel_area, the_importer_fills_the_new_area) {
    temp_dir box;
    fs::create_directory(box / "upload");
    test_support::write_text(box / "upload" / "files.bbs", "README.TXT Liesmich\n");
    test_support::write_text(box / "upload" / "README.TXT", "hallo\n");
    auto env = sunday;
    env["ORBIT_DRIVE_C"] = box.str();
    ASSERT_EQ(run_program(test_support::kernel_program, {box.str(), "area", "c:\\files\\neu"}, {}, env).exit_code, 0);
    // The importer takes source directory, area and uploader in this order from standard input.
    auto r = run_program("listimport", {}, "c:\\upload\nc:\\files\\neu\nSysop\n", env);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const bytes dat = read_bytes(box / "files" / "neu" / "files.dat");
    // One entry of 345 bytes behind the header; an ASSERT, as the reads below go up to byte 117.
    ASSERT_EQ(dat.size(), 107u + 345u);
    EXPECT_EQ(dat[0], 1);
    // The entry starts at 107 with one byte before the name, whose ten characters fill 108 to 117.
    EXPECT_EQ(std::string(dat.begin() + 108, dat.begin() + 118), "README.TXT");
}

TEST(kernel_area, the_usage_lists_the_state_and_type_words) {
    auto r = run_program(test_support::kernel_program, {});
    EXPECT_EQ(r.exit_code, 2);
    for (const char* word : {"offline", "outside", "online", "konferenz", "chat", "mine_single", "mine_multi",
                             "mine_wait", "re_login", "mes", "emp", "area VERZEICHNIS"})
        EXPECT_NE(r.err.find(word), std::string::npos) << word << "\n" << r.err;
    // rfind from position 0 can match only at the start, so this demands that nothing is printed
    // ahead of the usage line.
    EXPECT_EQ(r.err.rfind("Aufruf: orbit-kernel ", 0), 0u) << r.err;
}

}  // namespace
