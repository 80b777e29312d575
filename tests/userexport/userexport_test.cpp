// userexport run on user files: users.krt byte for byte, the edge cases of the cards, and the mends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::run_program;
using test_support::temp_dir;
using test_support::write_bytes;
using bytes = std::vector<std::uint8_t>;

constexpr std::size_t record_size = 945;
// The sum of what header() writes: 256 for the title, 12 single bytes, eight labels of 256 and two
// numbers of 4.
constexpr std::size_t head_size = 2324;
// Eight fields of 36 bytes, each a length byte and 35 characters.
constexpr std::size_t card_size = 288;

const std::string userexport = std::string(ORBIT_BIN) + "/userexport";

struct user {
    std::string name, syno, strasse, ort, telefon;  // CP437
    std::uint8_t level;
    // Signed 16 bits, so negative counts such as -1 and -32768 are valid input and must come out
    // with their sign.
    std::int16_t anrufe;
};

// A record whose every byte is set, the fields written over it at their offsets. The bytes
// behind each text stay set, so a text read past its length shows.
bytes record(const user& u, unsigned seed) {
    bytes r(record_size);
    // The filler stays between 0x21 and 0x7A, so it is never zero and reads as text. The seed
    // shifts it: byte 0 is 0x21 for seed 0 and 0x2E for seed 1.
    for (std::size_t i = 0; i < record_size; ++i) r[i] = static_cast<std::uint8_t>(0x21 + (i * 7 + seed * 13) % 90);
    // Writes a length byte and then the characters, with no terminator. The length is not checked:
    // the text fields start 81 bytes apart, so a text may have at most 80 characters or it runs
    // into the next field.
    auto text = [&](std::size_t at, const std::string& s) {
        r[at] = static_cast<std::uint8_t>(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) r[at + 1 + i] = static_cast<std::uint8_t>(s[i]);
    };
    text(0, u.name);
    text(81, u.syno);
    text(162, u.strasse);
    text(243, u.ort);
    text(324, u.telefon);
    r[422] = u.level;
    // Low byte first: 0x1234 puts 0x34 at 431 and 0x12 at 432.
    r[431] = static_cast<std::uint8_t>(u.anrufe & 0xFF);
    r[432] = static_cast<std::uint8_t>((static_cast<std::uint16_t>(u.anrufe) >> 8) & 0xFF);
    return r;
}

// Appends exactly width + 1 bytes whatever the length of s: longer text is cut, shorter text is
// padded with zeros. "Max" at width 35 gives 3, the three letters and 32 zeros. The width must not
// exceed 255, the most a length byte can hold.
void put_string(bytes& out, const std::string& s, std::size_t width) {
    std::size_t n = std::min(s.size(), width);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), width - n, 0);
}

// Shifts the bytes out lowest first, so the result does not depend on the byte order of the
// machine running the test.
void put_le32(bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Builds the expected head of a card file. Only the card count varies, so header(0) is also the
// whole file for an empty export, and several tests use it as the old card file that must survive.
bytes header(std::uint32_t cards) {
    bytes h;
    put_string(h, "AM-Datenfile", 255);
    // The first six bytes are 1.0 as a 6-byte real.
    for (std::uint8_t b : {0x81, 0, 0, 0, 0, 0, 0, 8, 24, 0, 2, 1}) h.push_back(b);
    // The labels stand in the order of the card's fields. The literal with \xE1 is split because
    // the following "e" is a hex digit and would be taken into the escape.
    for (const char* label : {"Synonym: ", "Name: ",
                              "Stra\xE1"
                              "e: ",
                              "PLZ+Ort: ", "Telefon: ", "Level: ", "Anrufe: ", "leeres Feld: "})
        put_string(h, label, 255);
    put_le32(h, cards);
    put_le32(h, 1);
    return h;
}

// Pads or cuts each field to 36 bytes. The caller must pass all eight, the empty last one
// included, or the card comes out short.
bytes card(const std::vector<std::string>& fields) {
    bytes c;
    for (const auto& f : fields) put_string(c, f, 35);
    return c;
}

struct dir_with_users {
    // Must stay the first member: dat and krt are built from it, and members are initialised in
    // the order of their declaration.
    temp_dir dir;
    fs::path dat = dir / "users.dat";
    fs::path krt = dir / "users.krt";
    test_support::run_result run(std::map<std::string, std::string> env = {}) {
        return run_program(userexport, {}, {}, env, dir.path());
    }
};

const std::string forty = "Maximilian-Alexander Sch\x94nberg-Osterheim";  // 40 characters, CP437 ö

TEST(userexport, writes_header_and_cards_byte_for_byte) {
    // If an edit made the name 35 characters or shorter, the check of the cut below would no
    // longer test anything.
    ASSERT_EQ(forty.size(), 40u);
    // The first user's texts fill their fields entirely: only the first 35 characters are his card's.
    const user users[] = {
        {std::string(80, 'n'), "Synonym-" + std::string(72, 's'), std::string(80, 'x'), std::string(80, 'o'),
         std::string(80, 't'), 0x5A, 0x1234},
        {forty, "Max",
         "Stra\xE1"
         "e 5",
         "12345 M\x81nchen", "0123/45678", 255, -1},
        {"", "", "", "", "", 0, -32768},
        {"A", "B", "C", "D", "E", 7, 32767},
    };
    bytes dat;
    for (unsigned i = 0; i < 4; ++i) {
        bytes r = record(users[i], i);
        dat.insert(dat.end(), r.begin(), r.end());
    }
    dir_with_users d;
    write_bytes(d.dat, dat);

    auto r = d.run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Hole Daten....\nfertig.\n");

    bytes expected = header(4);
    // The synonym comes first on a card although the name comes first in the record. "Synonym-"
    // and 27 letters make 35 characters; level 0x5A prints as 90 and 0x1234 calls as 4660.
    const std::vector<std::vector<std::string>> cards = {
        {"Synonym-" + std::string(27, 's'), std::string(35, 'n'), std::string(35, 'x'), std::string(35, 'o'),
         std::string(35, 't'), "90", "4660", ""},
        {"Max", forty.substr(0, 35),
         "Stra\xE1"
         "e 5",
         "12345 M\x81nchen", "0123/45678", "255", "-1", ""},
        {"", "", "", "", "", "0", "-32768", ""},
        {"B", "A", "C", "D", "E", "7", "32767", ""},
    };
    for (const auto& c : cards) {
        bytes b = card(c);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    const bytes krt = read_bytes(d.krt);
    ASSERT_EQ(krt.size(), head_size + 4 * card_size);
    // Compares byte by byte so that a failure names the first wrong offset. The size check before
    // it keeps the index inside both vectors.
    for (std::size_t i = 0; i < krt.size(); ++i) ASSERT_EQ(krt[i], expected[i]) << "byte " << i;

    // The points the address manager cannot do without, spelled out.
    EXPECT_EQ(krt[256], 0x81);                // 1.0
    // The labels start at 256 + 12 = 268 and take 256 bytes each; in the third, one length byte
    // and "Stra" come before offset 5.
    EXPECT_EQ(krt[268 + 2 * 256 + 5], 0xE1);  // the ß of "Straße: "
    const std::size_t second = head_size + card_size;
    EXPECT_EQ(krt[second + 36], 35);  // the 40-character name, cut
    // Field 5 is the level: a length byte and the digits. The literal is split because the digits
    // would otherwise join the \x03 escape.
    EXPECT_EQ(std::string(krt.begin() + second + 5 * 36, krt.begin() + second + 5 * 36 + 4),
              "\x03"
              "255");
    EXPECT_EQ(std::string(krt.begin() + second + 6 * 36, krt.begin() + second + 6 * 36 + 3), "\x02-1");
}

TEST(userexport, empty_user_file_gives_the_head_alone) {
    dir_with_users d;
    write_bytes(d.dat, {});
    auto r = d.run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Hole Daten\nfertig.\n");
    EXPECT_EQ(read_bytes(d.krt), header(0));
}

TEST(userexport, partial_last_record_is_left_out_in_a_normal_run) {
    dir_with_users d;
    bytes dat = record({"Eins", "1", "", "", "", 1, 1}, 1);
    bytes two = record({"Zwei", "2", "", "", "", 2, 2}, 2);
    dat.insert(dat.end(), two.begin(), two.end());
    // Two records make 1890 bytes, so this adds 10 bytes of a third.
    dat.resize(1900, 0x77);
    write_bytes(d.dat, dat);
    auto r = d.run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Hole Daten..\nfertig.\n");
    // The notice goes to standard error, while the screen output above is that of a normal run.
    EXPECT_NE(r.err.find("10 bytes"), std::string::npos) << r.err;
    bytes expected = header(2);
    for (const auto& c : {card({"1", "Eins", "", "", "", "1", "1", ""}), card({"2", "Zwei", "", "", "", "2", "2", ""})})
        expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(read_bytes(d.krt), expected);
    EXPECT_EQ(expected.size(), 2900u);
}

TEST(userexport, user_file_that_cannot_be_read_leaves_the_card_file_alone) {
    struct row {
        const char* what;
        // Chooses what stands at users.dat: 0 leaves nothing there, 1 makes a directory, 2 a FIFO.
        int kind;
        std::string why;
    };
    for (const row& row : {row{"missing", 0, "(DOS-Fehler 2)"}, row{"a directory", 1, "(DOS-Fehler 5)"},
                           row{"a FIFO", 2, "(keine gew\xC3\xB6hnliche Datei)"}}) {
        dir_with_users d;
        if (row.kind == 1) fs::create_directory(d.dat);
        // Nobody writes to this FIFO, so a plain blocking open for reading would hang the run
        // instead of failing.
        if (row.kind == 2) ::mkfifo(d.dat.c_str(), 0644);
        const bytes before = header(0);
        write_bytes(d.krt, before);
        auto r = d.run();
        EXPECT_EQ(r.exit_code, 1) << row.what;
        EXPECT_EQ(r.out,
                  "Hole Daten\nKann users.dat nicht lesen " + row.why + ".\nusers.krt bleibt unver\xC3\xA4ndert.\n")
            << row.what;
        EXPECT_EQ(read_bytes(d.krt), before) << row.what;
    }
}

TEST(userexport, read_only_card_file_stays_as_it_was) {
    dir_with_users d;
    write_bytes(d.dat, record({"Name", "Syno", "", "", "", 3, 4}, 0));
    const bytes before = header(0);
    write_bytes(d.krt, before);
    // The directory stays writable, so a rename over users.krt would still succeed; the refusal
    // has to come from the file's own permissions.
    fs::permissions(d.krt, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto r = d.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Hole Daten\nKann users.krt nicht anlegen (DOS-Fehler 5).\nusers.krt bleibt unver\xC3\xA4ndert.\n");
    EXPECT_EQ(read_bytes(d.krt), before);
    // Two entries are users.dat and users.krt; a scratch file left behind would be a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.dir.path()), fs::directory_iterator{}), 2);
}

TEST(userexport, paths_come_from_the_settings) {
    dir_with_users d;
    fs::create_directories(d.dir / "box");
    // The name is in capitals on disk but in small letters in the setting, so the run also has to
    // find it regardless of case.
    write_bytes(d.dir / "box" / "USERS.DAT", record({"Name", "Syno", "", "", "", 3, 4}, 0));
    auto r = d.run({{"ORBIT_DRIVE_F", d.dir.str()},
                    {"ORBIT_USEREXPORT_SOURCE", "f:\\box\\users.dat"},
                    {"ORBIT_USEREXPORT_TARGET", "f:\\box\\adressen.krt"}});
    EXPECT_EQ(r.exit_code, 0);
    bytes expected = header(1);
    bytes c = card({"Syno", "Name", "", "", "", "3", "4", ""});
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(read_bytes(d.dir / "box" / "adressen.krt"), expected);
    EXPECT_FALSE(fs::exists(d.krt));
}

// The shell's file size limit stops the writes part way, once as a full disk and once as a
// killed run; the card file that was there stays whole.
TEST(userexport, run_stopped_part_way_leaves_the_old_card_file_whole) {
    dir_with_users d;
    bytes dat;
    // 300 cards need 2324 + 300 * 288 = 88724 bytes. The limit of 64 blocks is 32768 or 65536
    // bytes, depending on the shell's block size, so the write stops part way in both cases.
    for (unsigned i = 0; i < 300; ++i) {
        bytes r = record({"User " + std::to_string(i), "", "", "", "", 1, 1}, i);
        dat.insert(dat.end(), r.begin(), r.end());
    }
    write_bytes(d.dat, dat);
    const bytes before = header(0);
    write_bytes(d.krt, before);

    // An ignored signal stays ignored across exec, so the write over the limit fails with an error
    // instead of ending the program. "$0" is the argument after the script, the path of
    // userexport. No core file is allowed, as it would add to the directory entries.
    auto full = run_program("/bin/sh", {"-c", "ulimit -c 0; ulimit -f 64; trap '' XFSZ; exec \"$0\"", userexport}, {},
                            {}, d.dir.path());
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_NE(full.out.find("Schreibfehler in users.krt (Datentr\xC3\xA4ger voll)."), std::string::npos) << full.out;
    EXPECT_EQ(read_bytes(d.krt), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(d.dir.path()), fs::directory_iterator{}), 2);

    // Without the trap, the signal ends the program in the middle of the write. The entries are
    // not counted here, because a killed process cannot clean up after itself.
    auto killed = run_program("/bin/sh", {"-c", "ulimit -c 0; ulimit -f 64; exec \"$0\"", userexport}, {}, {},
                              d.dir.path());
    EXPECT_GE(killed.exit_code, 128);
    EXPECT_EQ(read_bytes(d.krt), before);

    // An unlimited run must then succeed, and the count of two shows that nothing of the killed
    // run remains.
    auto again = d.run();
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(read_bytes(d.krt).size(), head_size + 300 * card_size);
    EXPECT_EQ(std::distance(fs::directory_iterator(d.dir.path()), fs::directory_iterator{}), 2);
}

// A second run while the first is still writing is turned away and touches nothing; the first
// goes through and leaves no scratch file; one that a killed run left is cleared.
TEST(userexport, a_second_run_while_the_first_writes_is_refused) {
    dir_with_users d;
    // One dot per card: enough cards that the dots fill the pipe the test does not read yet.
    constexpr std::size_t cards = 300000;
    write_bytes(d.dat, {});
    // Growing the empty file fills it with zeros, which gives 300000 records with empty texts
    // without building 283500000 bytes in memory.
    fs::resize_file(d.dat, cards * 945);
    write_bytes(d.krt, bytes(100, 0x42));
    const std::string stale = ".orbit-" + std::to_string(test_support::dead_pid()) + ".tmp";
    write_bytes(d.dir / stale, bytes(10, 1));

    test_support::child first(userexport, {}, {}, d.dir.path());
    // A hundred dots show that the first run is already writing cards; starting the second earlier
    // could let it get in first.
    ASSERT_TRUE(first.read_until(std::string(100, '.'), std::chrono::seconds(20))) << first.output().substr(0, 200);
    auto second = d.run();
    EXPECT_EQ(second.exit_code, 1) << second.out;
    EXPECT_EQ(second.out, "Hole Daten\nEin anderer Lauf ersetzt gerade users.krt, dieser Lauf bricht ab.\n");
    // Shows that the first run was still at work when the second was refused.
    EXPECT_TRUE(first.running());
    EXPECT_EQ(read_bytes(d.krt), bytes(100, 0x42));

    EXPECT_EQ(first.finish(), 0);
    EXPECT_TRUE(first.output().ends_with(".\nfertig.\n"));
    // 2324 + 300000 * 288 = 86402324 bytes, so every card was written despite the second run.
    EXPECT_EQ(fs::file_size(d.krt), head_size + cards * card_size);
    EXPECT_FALSE(fs::exists(d.dir / stale));
    EXPECT_EQ(std::distance(fs::directory_iterator(d.dir.path()), fs::directory_iterator{}), 2);
}

}  // namespace
