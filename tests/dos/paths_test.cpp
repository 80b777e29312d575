// Paths, drive letters, case-insensitive names, error codes and the directory search.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/dos/dos.hpp"
#include "tests/support/test_support.hpp"

namespace {

using test_support::temp_dir;

TEST(dos_paths, drive_letters_case_and_both_separators) {
    temp_dir dir;
    std::filesystem::create_directories(dir / "MAIL");
    test_support::write_text(dir / "MAIL" / "USERS.BAK", "old users");
    ::setenv("ORBIT_DRIVE_F", dir.str().c_str(), 1);
    for (const char* p : {"f:\\mail\\users.bak", "F:/Mail/Users.Bak", "f:mail\\USERS.bak"}) {
        dos::handle h = 0;
        ASSERT_TRUE(dos::open(p, dos::access_read, h).good()) << p;
        char buf[16] = {};
        // The count from the read bounds the string, so the zero bytes behind the nine read are
        // not compared.
        std::size_t n = 0;
        dos::read(h, buf, sizeof buf, n);
        EXPECT_EQ(std::string(buf, n), "old users") << p;
        dos::close(h);
    }
    ::unsetenv("ORBIT_DRIVE_F");
    dos::handle h = 0;
    // The same path opened a moment ago, so the setting is looked up at the open and not
    // remembered. A drive without a directory answers path_not_found rather than file_not_found.
    EXPECT_EQ(dos::open("f:\\mail\\users.bak", dos::access_read, h).error, dos::path_not_found);
}

// ".." goes up within the drive and, as on DOS, stays at the drive's root: no path reaches a
// file beside the drive's directory, however many ".." it holds.
TEST(dos_paths, dot_dot_never_climbs_out_of_the_drive) {
    temp_dir dir;
    std::filesystem::create_directories(dir / "box" / "MAIL");
    test_support::write_text(dir / "box" / "MAIL" / "USERS.DAT", "inside");
    // BESIDE exists both at the drive's root and next to it, with different texts, so the text
    // read tells which of the two a path reached.
    test_support::write_text(dir / "box" / "BESIDE", "at the root");
    test_support::write_text(dir / "BESIDE", "outside");
    ::setenv("ORBIT_DRIVE_F", (dir / "box").c_str(), 1);
    // In "f:\mail\..\..\beside" the first ".." goes from MAIL back to the root and the second
    // stays there, so the file read is box/BESIDE with "at the root". A climb out of the drive
    // would read "outside".
    struct {
        const char* dos;
        const char* text;
    } cases[] = {
        {"f:\\mail\\..\\mail\\users.dat", "inside"}, {"f:\\mail\\.\\users.dat", "inside"},
        {"f:\\..\\beside", "at the root"},           {"f:\\..\\..\\..\\beside", "at the root"},
        {"f:\\mail\\..\\..\\beside", "at the root"}, {"f:/mail/../../../beside", "at the root"},
    };
    for (const auto& c : cases) {
        dos::handle h = 0;
        ASSERT_TRUE(dos::open(c.dos, dos::access_read, h).good()) << c.dos;
        char buf[16] = {};
        std::size_t n = 0;
        dos::read(h, buf, sizeof buf, n);
        EXPECT_EQ(std::string(buf, n), c.text) << c.dos;
        dos::close(h);
    }
    ::unsetenv("ORBIT_DRIVE_F");
}

// The name an importer finds for its target folds letters as the path lookup does, umlauts
// included, so a re-import under another case claims the registered file instead of adding one.
TEST(dos_paths, an_existing_name_is_found_with_the_code_pages_letters) {
    temp_dir dir;
    test_support::write_text(dir / "mäil.zip", "registered");
    const std::string at = dir.str() + "/";
    EXPECT_EQ(dos::existing_name(at, "M\x8EIL.ZIP"), "m\x84il.zip");  // MÄIL.ZIP finds mäil.zip
    // Folding joins the two cases of one letter, not a letter and its umlaut: A does not match ä.
    // An empty answer means no such name.
    EXPECT_EQ(dos::existing_name(at, "MAIL.ZIP"), "");
}

// Names on the host are UTF-8; a DOS name in code page 437 finds them whatever the case of
// their letters, umlauts and the other letters of the code page included.
TEST(dos_paths, case_folding_covers_the_code_pages_letters) {
    temp_dir dir;
    std::filesystem::create_directories(dir / "Übertrag");
    test_support::write_text(dir / "Übertrag" / "mäil.dat", "post");
    // The literals are split after \x9a and \x81 because a hex escape takes in every hex digit
    // that follows; the B or b of the name would become part of the character.
    struct {
        const char* dos;
        bool found;
    } cases[] = {
        {"\\\x9a"
         "BERTRAG\\M\x8eIL.DAT",
         true},  // ÜBERTRAG\MÄIL.DAT
        {"\\\x81"
         "bertrag\\m\x84il.dat",
         true},  // übertrag\mäil.dat
        {"\\\x9a"
         "bertrag\\M\x84IL.dat",
         true},
        {"\\\x9a"
         "BERTRAG\\MAIL.DAT",
         false},  // A is no Ä
    };
    for (const auto& c : cases) {
        dos::handle h = 0;
        dos::status s = dos::open(dir.str() + c.dos, dos::access_read, h);
        EXPECT_EQ(s.good(), c.found) << c.dos;
        // Only a good open gives a handle to close; the last row is meant to fail.
        if (s.good()) dos::close(h);
    }
}

TEST(dos_paths, new_file_keeps_its_name_and_errors_are_dos_codes) {
    temp_dir dir;
    dos::handle h = 0;
    ASSERT_TRUE(dos::create(dir.str() + "\\New.Dat", 0, h).good());
    dos::close(h);
    EXPECT_TRUE(std::filesystem::exists(dir / "New.Dat"));
    // The two codes differ by what is missing: here the directory exists and only the file is
    // absent, in the next line the directory itself is.
    EXPECT_EQ(dos::open(dir.str() + "/missing.dat", 0x12, h).error, dos::file_not_found);
    EXPECT_EQ(dos::open(dir.str() + "/nodir/x.dat", 0x12, h).error, dos::path_not_found);
    // New.Dat exists, so the refusal can only come from the mode: its low three bits are 7, which
    // is no kind of access.
    EXPECT_EQ(dos::open(dir.str() + "/New.Dat", 0x07, h).error, dos::invalid_access_code);
    EXPECT_EQ(dos::close(12345).error, dos::invalid_handle);
}

// The kernel lets root write whatever the permission bits say, so under root the refusal has to
// come from the layer's own look at them.
TEST(dos_paths, read_only_file_refuses_writing_even_for_root) {
    temp_dir dir;
    std::string p = dir.str() + "/ro.dat";
    test_support::write_text(p, "keep");
    ::chmod(p.c_str(), 0444);
    dos::handle h = 0;
    EXPECT_EQ(dos::open(p, dos::access_read_write, h).error, dos::access_denied);
    EXPECT_EQ(dos::open(p, dos::access_write | dos::share_deny_none, h).error, dos::access_denied);
    // A create cuts an existing file, so the refusal must come before the cut; the text read next
    // shows that nothing was lost.
    EXPECT_EQ(dos::create(p, 0, h).error, dos::access_denied);
    EXPECT_EQ(test_support::read_text(p), "keep");
    ASSERT_TRUE(dos::open(p, dos::access_read, h).good());
    dos::close(h);
    std::uint8_t attr = 0;
    ASSERT_TRUE(dos::get_attributes(p, attr).good());
    EXPECT_TRUE(attr & dos::attr_read_only);
}

TEST(dos_paths, rename_refuses_or_replaces_keeping_the_old_permissions) {
    temp_dir dir;
    std::string old_file = dir.str() + "/USERS.DAT", fresh = dir.str() + "/USERS.$D$";
    test_support::write_text(old_file, "old");
    ::chmod(old_file.c_str(), 0600);
    test_support::write_text(fresh, "new");
    ::chmod(fresh.c_str(), 0644);
    EXPECT_EQ(dos::rename(fresh, old_file).error, dos::access_denied);
    EXPECT_EQ(test_support::read_text(old_file), "old");
    // The target is given in another case and with a backslash, yet it has to replace USERS.DAT
    // itself and not add a second file beside it.
    ASSERT_TRUE(dos::rename(fresh, dir.str() + "\\users.dat", true).good());
    EXPECT_EQ(test_support::read_text(old_file), "new");
    EXPECT_FALSE(std::filesystem::exists(fresh));
    struct stat st;
    ASSERT_EQ(::stat(old_file.c_str(), &st), 0);
    // 0600 is the mode of the replaced file; the new one came with 0644. The mask drops the file
    // type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The directory part keeps its closing separator or colon, and the extension starts at the last
// dot and includes it, so dir, name and ext joined give the input back.
TEST(dos_paths, split_path) {
    struct {
        const char* in;
        const char* dir;
        const char* name;
        const char* ext;
    } cases[] = {
        {"c:\\files\\area1\\*.zip", "c:\\files\\area1\\", "*", ".zip"},
        {"a:x.y.z", "a:", "x.y", ".z"},
        {"readme", "", "readme", ""},
        {"dir/sub/", "dir/sub/", "", ""},
    };
    for (auto& c : cases) {
        dos::path_parts p = dos::split_path(c.in);
        EXPECT_EQ(p.dir, c.dir) << c.in;
        EXPECT_EQ(p.name, c.name) << c.in;
        EXPECT_EQ(p.ext, c.ext) << c.in;
    }
}

// Gathers names in the order the search gives them. Any error ends the loop, so a missing
// directory looks like no match here; the codes are checked with find_first directly.
std::vector<std::string> search(const std::string& mask, std::uint8_t attr = 0) {
    std::vector<std::string> names;
    dos::find_rec r;
    for (dos::status s = dos::find_first(mask, attr, r); s.good(); s = dos::find_next(r)) names.push_back(r.name);
    return names;
}

TEST(dos_search, wildcards_with_their_old_meaning) {
    temp_dir dir;
    for (const char* n : {"A.ANS", "b.ans", "LOGO1.ANS", "LOGO12.ANS", "readme", "x.txt", ".hidden.ans"})
        test_support::write_text(dir / n, n);
    std::filesystem::create_directories(dir / "SUB.ANS");
    const std::string d = dir.str() + "\\";
    using v = std::vector<std::string>;
    // Capitals sort before small letters, so b.ans comes last. SUB.ANS is left out because
    // directories were not asked for, and .hidden.ans is not listed either.
    EXPECT_EQ(search(d + "*.ans"), (v{"A.ANS", "LOGO1.ANS", "LOGO12.ANS", "b.ans"}));
    EXPECT_EQ(search(d + "LOGO?.ANS"), (v{"LOGO1.ANS"}));
    EXPECT_EQ(search(d + "logo??.*"), (v{"LOGO1.ANS", "LOGO12.ANS"}));
    // Without a dot the mask finds only names without an extension, whereas "*.*" also finds
    // readme: six files, with neither the hidden one nor the directory.
    EXPECT_EQ(search(d + "*"), (v{"readme"}));
    EXPECT_EQ(search(d + "*.*").size(), 6u);
    EXPECT_EQ(search(d + "*.ans", dos::attr_directory).size(), 5u);
    dos::find_rec r;
    EXPECT_EQ(dos::find_first(d + "*.zip", 0, r).error, dos::no_more_files);
    EXPECT_EQ(dos::find_first(dir.str() + "/nodir/*.*", 0, r).error, dos::path_not_found);
}

TEST(dos_clock, fixed_by_setting_with_day_of_week) {
    ::setenv("ORBIT_CLOCK", "1996-04-01 12:30:05", 1);
    // Both records are filled while the setting is in force, so it can be removed before the
    // checks. The setting holds no weekday; that is worked out from the date.
    dos::date_rec d = dos::get_date();
    dos::time_rec t = dos::get_time();
    ::unsetenv("ORBIT_CLOCK");
    EXPECT_EQ(d.year, 1996);
    EXPECT_EQ(d.month, 4);
    EXPECT_EQ(d.day, 1);
    EXPECT_EQ(d.day_of_week, 1);  // a Monday
    EXPECT_EQ(t.hour, 12);
    EXPECT_EQ(t.minute, 30);
    EXPECT_EQ(t.second, 5);
}

}  // namespace
