// acctmig run on old user files: the field mapping, the progress lines, the settings and the mends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos/dos.hpp"
#include "tests/support/child.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::run_program;
using test_support::temp_dir;
using test_support::write_bytes;
using bytes = std::vector<std::uint8_t>;

constexpr std::size_t old_size = 28159;
constexpr std::size_t new_size = 7635;

const std::string acctmig = std::string(ORBIT_BIN) + "/acctmig";

// Every byte of an old record is set and differs from its neighbours, so a field read from or
// written to a shifted offset shows. No byte is 0 or 1, the values the converter sets.
bytes old_record(unsigned seed) {
    bytes r(old_size);
    for (std::size_t i = 0; i < old_size; ++i)
        r[i] = static_cast<std::uint8_t>(2 + (i * 131 + seed * 57 + i / 251) % 253);
    return r;
}

bytes records(std::initializer_list<bytes> list) {
    bytes all;
    for (const auto& r : list) all.insert(all.end(), r.begin(), r.end());
    return all;
}

// The mapping as offsets in the two layouts, written out here on their own so that a wrong
// offset in the record declarations cannot hide behind itself.
struct copied {
    const char* field;
    std::size_t at_new, at_old, size;
};
const copied copies[] = {
    {"vname", 0, 0, 41},           {"nname", 41, 41, 41},      {"syno", 82, 82, 41},
    {"strasse", 123, 123, 41},     {"ort", 164, 164, 41},      {"telefon", 205, 205, 41},
    {"geburtstag", 246, 246, 11},  {"passwort", 257, 257, 41}, {"downloadlimit", 298, 298, 4},
    {"level", 302, 302, 1},        {"flags", 303, 303, 37},    {"download", 340, 340, 4},
    {"upload", 344, 344, 4},       {"anrufe", 348, 348, 2},    {"user_seit", 350, 350, 81},
    {"lastcall", 431, 431, 81},    {"rechner", 512, 512, 41},  {"cursor", 553, 553, 16},
    {"zeilen", 569, 569, 1},       {"batch", 7585, 27085, 8},  {"box_info", 7593, 27093, 41},
    {"emulation", 7634, 27134, 1},
};
struct cleared {
    const char* field;
    std::size_t at, size;
};
const cleared zeroes[] = {
    {"mail.scandatum", 570, 8}, {"mail.scanzeit", 578, 4}, {"mail.bretter", 582, 1000},
    {"hack", 1582, 1},          {"tag", 1583, 6000},
};

void expect_converted(const bytes& now, const bytes& old, const std::string& which) {
    ASSERT_EQ(now.size(), new_size);
    std::vector<int> covered(new_size, 0);
    for (const auto& c : copies) {
        for (std::size_t i = 0; i < c.size; ++i) {
            ++covered[c.at_new + i];
            ASSERT_EQ(now[c.at_new + i], old[c.at_old + i]) << which << " field " << c.field << " byte " << i;
        }
    }
    for (const auto& z : zeroes) {
        for (std::size_t i = 0; i < z.size; ++i) {
            ++covered[z.at + i];
            ASSERT_EQ(now[z.at + i], 0) << which << " field " << z.field << " byte " << i;
        }
    }
    EXPECT_EQ(now[7583], 1) << which << " ak_area_nummer";
    EXPECT_EQ(now[7584], 0) << which << " ak_area_nummer";
    covered[7583] = covered[7584] = 1;
    for (std::size_t i = 0; i < new_size; ++i) ASSERT_EQ(covered[i], 1) << "byte " << i << " of the mapping";
}

struct box {
    temp_dir dir;
    fs::path mail = dir / "mail";
    box() { fs::create_directories(mail); }
    std::map<std::string, std::string> env() const { return {{"ORBIT_DRIVE_F", dir.str()}}; }
};

const std::string unchanged_line = "f:\\mail\\users.dat bleibt unver\xC3\xA4ndert.\n";

TEST(acctmig, converts_every_field_of_every_record) {
    box b;
    const bytes first = old_record(1), second = old_record(2);
    // As copied from a DOS disk: the names in upper case.
    write_bytes(b.mail / "USERS.BAK", records({first, second}));
    auto r = run_program(acctmig, {}, {}, b.env());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Bearbeite User Nr.: 1\nBearbeite User Nr.: 2\n");
    const bytes out = read_bytes(b.mail / "users.dat");
    ASSERT_EQ(out.size(), 15270u);
    expect_converted(bytes(out.begin(), out.begin() + new_size), first, "user 1");
    expect_converted(bytes(out.begin() + new_size, out.end()), second, "user 2");
    // Nothing is left beside the new file.
    EXPECT_EQ(std::distance(fs::directory_iterator(b.mail), fs::directory_iterator{}), 2);
}

TEST(acctmig, empty_source_gives_empty_user_file) {
    box b;
    write_bytes(b.mail / "users.bak", {});
    write_bytes(b.mail / "users.dat", bytes(new_size, 7));
    auto r = run_program(acctmig, {}, {}, b.env());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_bytes(b.mail / "users.dat").empty());
}

TEST(acctmig, paths_come_from_the_settings) {
    box b;
    fs::create_directories(b.dir / "alt");
    // The setting is UTF-8 as the host gives it; the host's file has the same name.
    write_bytes(b.dir / "alt" / "\xC3\xA4lter.bak", old_record(3));
    write_bytes(b.mail / "users.bak", records({old_record(4), old_record(5)}));
    auto env = b.env();
    env["ORBIT_ACCTMIG_SOURCE"] = "f:\\alt\\\xC3\xA4lter.BAK";
    env["ORBIT_ACCTMIG_TARGET"] = "f:/alt/neu.dat";
    auto r = run_program(acctmig, {}, {}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Bearbeite User Nr.: 1\n");
    expect_converted(read_bytes(b.dir / "alt" / "neu.dat"), old_record(3), "user 1");
    EXPECT_FALSE(fs::exists(b.mail / "users.dat"));
}

TEST(acctmig, source_that_cannot_be_read_leaves_the_target_alone) {
    struct row {
        const char* what;
        void (*make)(const fs::path&);
        const char* message;
    };
    const row rows[] = {
        {"missing", [](const fs::path&) {}, "Kann f:\\mail\\users.bak nicht lesen (DOS-Fehler 2).\n"},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); },
         "Kann f:\\mail\\users.bak nicht lesen (DOS-Fehler 5).\n"},
        {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); },
         "Kann f:\\mail\\users.bak nicht lesen (keine gew\xC3\xB6hnliche Datei).\n"},
        {"a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "Kann f:\\mail\\users.bak nicht lesen (keine gew\xC3\xB6hnliche Datei).\n"},
    };
    for (const auto& row : rows) {
        box b;
        row.make(b.mail / "users.bak");
        const bytes before = old_record(9);
        write_bytes(b.mail / "users.dat", before);
        auto r = run_program(acctmig, {}, {}, b.env());
        EXPECT_EQ(r.exit_code, 1) << row.what;
        EXPECT_EQ(r.out, row.message + unchanged_line) << row.what;
        EXPECT_EQ(read_bytes(b.mail / "users.dat"), before) << row.what;
    }
}

TEST(acctmig, partial_last_record_is_reported_and_not_written) {
    box b;
    bytes source = records({old_record(1), old_record(2)});
    source.resize(source.size() + 100, 0x55);
    write_bytes(b.mail / "users.bak", source);
    auto r = run_program(acctmig, {}, {}, b.env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "Bearbeite User Nr.: 1\nBearbeite User Nr.: 2\n"
              "Unvollst\xC3\xA4ndiger letzter Datensatz (100 von 28159 Bytes) in f:\\mail\\users.bak nicht "
              "\xC3\xBC"
              "bernommen.\n");
    const bytes out = read_bytes(b.mail / "users.dat");
    ASSERT_EQ(out.size(), 2 * new_size);
    expect_converted(bytes(out.begin() + new_size, out.end()), old_record(2), "user 2");
}

TEST(acctmig, target_that_cannot_be_replaced_stays_as_it_was) {
    // A read-only user file, and one that another line holds with the others shut out.
    for (bool held : {false, true}) {
        box b;
        write_bytes(b.mail / "users.bak", old_record(1));
        const bytes before(new_size, 0x42);
        write_bytes(b.mail / "users.dat", before);
        dos::handle h = 0;
        if (held) {
            ASSERT_TRUE(
                dos::open((b.mail / "users.dat").string(), dos::access_read_write | dos::share_deny_all, h).good());
        } else {
            fs::permissions(b.mail / "users.dat",
                            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        }
        auto r = run_program(acctmig, {}, {}, b.env());
        if (held) dos::close(h);
        EXPECT_EQ(r.exit_code, 1) << held;
        EXPECT_EQ(r.out, "Kann f:\\mail\\users.dat nicht anlegen (DOS-Fehler 5).\n" + unchanged_line) << held;
        EXPECT_EQ(read_bytes(b.mail / "users.dat"), before) << held;
        EXPECT_EQ(std::distance(fs::directory_iterator(b.mail), fs::directory_iterator{}), 2) << held;
    }
}

// The shell's file size limit stops the writes part way, once as a full disk and once as a
// killed run. Either way the mailbox finds the old users.dat whole.
TEST(acctmig, run_stopped_part_way_leaves_the_old_user_file_whole) {
    box b;
    bytes source;
    for (unsigned i = 0; i < 12; ++i) {
        bytes r = old_record(i);
        source.insert(source.end(), r.begin(), r.end());
    }
    write_bytes(b.mail / "users.bak", source);
    const bytes before(3 * new_size, 0x33);
    write_bytes(b.mail / "users.dat", before);

    // 64 blocks of at least 512 bytes: more than a write of a few records, less than all twelve.
    auto full = run_program("/bin/sh", {"-c", "ulimit -c 0; ulimit -f 64; trap '' XFSZ; exec \"$0\"", acctmig}, {},
                            b.env());
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_NE(full.out.find("Schreibfehler in f:\\mail\\users.dat"), std::string::npos) << full.out;
    EXPECT_EQ(read_bytes(b.mail / "users.dat"), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(b.mail), fs::directory_iterator{}), 2);

    auto killed = run_program("/bin/sh", {"-c", "ulimit -c 0; ulimit -f 64; exec \"$0\"", acctmig}, {}, b.env());
    EXPECT_GE(killed.exit_code, 128);
    EXPECT_EQ(read_bytes(b.mail / "users.dat"), before);

    // The next run goes through over what the killed one left behind.
    auto again = run_program(acctmig, {}, {}, b.env());
    EXPECT_EQ(again.exit_code, 0);
    const bytes out = read_bytes(b.mail / "users.dat");
    ASSERT_EQ(out.size(), 12 * new_size);
    expect_converted(bytes(out.end() - new_size, out.end()), old_record(11), "user 12");
    EXPECT_EQ(std::distance(fs::directory_iterator(b.mail), fs::directory_iterator{}), 2);
}

// A second run while the first is still writing is turned away and touches nothing; the first
// goes through. Scratch files that killed runs left are cleared, a living run's are not.
TEST(acctmig, a_second_run_while_the_first_writes_is_refused) {
    box b;
    // Enough users that the first run's progress lines fill the pipe the test does not read
    // yet, so it is still at work when the second starts. A sparse file costs no disk.
    constexpr std::size_t users = 12000;
    write_bytes(b.mail / "users.bak", old_record(1));
    fs::resize_file(b.mail / "users.bak", users * old_size);
    const bytes before(new_size, 0x42);
    write_bytes(b.mail / "users.dat", before);
    const std::string stale = ".orbit-" + std::to_string(test_support::dead_pid()) + ".tmp";
    const std::string living = ".orbit-" + std::to_string(::getpid()) + ".tmp";
    write_bytes(b.mail / stale, bytes(10, 1));
    write_bytes(b.mail / living, bytes(10, 2));

    test_support::child first(acctmig, {}, b.env());
    ASSERT_TRUE(first.read_until("Bearbeite User Nr.: 1\n", std::chrono::seconds(20))) << first.output();
    auto second = run_program(acctmig, {}, {}, b.env());
    EXPECT_EQ(second.exit_code, 1) << second.out;
    EXPECT_EQ(second.out, "Ein anderer Lauf ersetzt gerade f:\\mail\\users.dat, dieser Lauf bricht ab.\n");
    EXPECT_TRUE(first.running());
    EXPECT_EQ(read_bytes(b.mail / "users.dat"), before);

    EXPECT_EQ(first.finish(), 0);
    EXPECT_TRUE(first.output().ends_with("Bearbeite User Nr.: 12000\n"));
    const bytes out = read_bytes(b.mail / "users.dat");
    ASSERT_EQ(out.size(), users * new_size);
    expect_converted(bytes(out.begin(), out.begin() + new_size), old_record(1), "user 1");
    EXPECT_FALSE(fs::exists(b.mail / stale));
    EXPECT_TRUE(fs::exists(b.mail / living));
    EXPECT_EQ(std::distance(fs::directory_iterator(b.mail), fs::directory_iterator{}), 3);
}

}  // namespace
