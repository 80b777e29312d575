// What the importers do with names and files that would do harm, and with failures on the way.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <functional>
#include <set>

#include "tests/importers/entry_bytes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace import_test;
using test_support::read_bytes;
using test_support::read_text;
using test_support::write_text;

// The entry that a sound line of the list must give. It fits only a GOOD.TXT of 7 bytes, the
// description "fine" and the uploader Sysop. The lists name it last, behind the files that are
// refused, which shows that the run goes on after a refusal.
const entry_fields good{"GOOD.TXT", 7, "GOOD.TXT: siehe Beschreibung !", "Sysop", "fine"};

// The names directly inside a directory, without those of its subdirectories. A set, because a
// directory is iterated in no particular order.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// The uploader is the one in the entry `good`, so both must change together.
test_support::run_result listimport(const tree& t) {
    return run_import("listimport", {t.src.string(), t.area.string(), "Sysop"});
}

TEST(mends, names_that_hold_a_path_or_wildcards_are_refused) {
    tree t;
    // SECRET.TXT lies beside src and area, so one step up reaches it from either directory.
    write_text(t.root / "SECRET.TXT", "outside");
    fs::create_directory(t.src / "SUB");
    // The file behind the path exists, so its refusal cannot come from a file that was not found.
    write_text(t.src / "SUB" / "INNER.TXT", "inner");
    // A.TXT and FILE1.TXT are there to match *.TXT and FILE?.TXT: a wildcard search would find a
    // file.
    t.file("A.TXT", 3);
    t.file("FILE1.TXT", 3);
    // Copied under its own name, this file would land on the catalogue that is being extended.
    t.file("FILES.DAT", 107);
    t.file("GOOD.TXT", 7);
    // Each name with the reason the program must print. C:SECRET.TXT and .. hold no slash or
    // backslash and still count as paths.
    const char* refused[][2] = {
        {"..\\SECRET.TXT", " enthält einen Pfad"}, {"../SECRET.TXT", " enthält einen Pfad"},
        {"SUB\\INNER.TXT", " enthält einen Pfad"}, {"SUB/INNER.TXT", " enthält einen Pfad"},
        {"C:SECRET.TXT", " enthält einen Pfad"},   {"..", " enthält einen Pfad"},
        {"*.TXT", " enthält Platzhalter"},         {"FILE?.TXT", " enthält Platzhalter"},
        {"files.dat", " ist der Katalog selbst"},
    };
    // A std::string and not a C string: one line added below holds a NUL, and its explicit length
    // of 19 (8 + 1 + 10) carries the text behind the NUL into the list.
    std::string list;
    for (const auto& c : refused) list += std::string(c[0]) + " harm\r\n";
    // A NUL would end the path at GOOD.TXT, a name the entry does not hold.
    list += std::string("GOOD.TXT\0ZIP harm\r\n", 19);
    write_text(t.src / "files.bbs", list + "GOOD.TXT fine\r\n");
    // Taken after the setup and before the run, so any name that turns up later beside src and
    // area comes from the program.
    const auto before_root = names_in(t.root.path());

    auto r = listimport(t);
    // One skipped file is enough for exit code 1, though GOOD.TXT is still imported and counted.
    EXPECT_EQ(r.exit_code, 1) << r.out;
    for (const auto& c : refused) {
        std::string name = c[0];
        // The transcript shows names in upper case. The cast to unsigned char is needed because
        // toupper is undefined for negative values other than EOF.
        for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(has(r.out, "Suche Datei..." + name + c[1] + ", Datei wird übersprungen !\n")) << name << r.out;
    }
    // The NUL appears as a blank on the screen.
    EXPECT_TRUE(has(r.out, "Suche Datei...GOOD.TXT ZIP enthält Steuerzeichen, Datei wird übersprungen !\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Insgesamt wurden 1 Dateien ( 0 KB ) erfolgreich importiert !")) << r.out;
    EXPECT_EQ(read_bytes(t.catalogue()), header_bytes(2) + old_entry_bytes() + entry_bytes(good));
    EXPECT_EQ(names_in(t.area), (std::set<std::string>{"files.dat", "GOOD.TXT"}));
    EXPECT_EQ(names_in(t.root.path()), before_root);
    EXPECT_EQ(read_text(t.root / "SECRET.TXT"), "outside");

    // The text list's names are taken whole, so a path there would reach even further.
    write_text(t.src / "list.txt", "..\\..\\SECRET.TXT\nharm\n../area/../../SECRET.TXT\nharm\n");
    // Read again, because the first run has added GOOD.TXT: from here on nothing may change.
    const auto catalogue = read_bytes(t.catalogue());
    // textimport asks for the name of the list as its second answer, and the list has name and
    // description on alternate lines.
    r = run_import("textimport", {t.src.string(), "list.txt", t.area.string(), "Sysop"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "Suche Datei...../AREA/../../SECRET.TXT enthält einen Pfad")) << r.out;
    EXPECT_EQ(read_bytes(t.catalogue()), catalogue);
}

TEST(mends, missing_or_unopenable_sources_are_skipped) {
    tree t;
    t.file("GOOD.TXT", 7);
    fs::create_directory(t.src / "DIR.ZIP");
    {
        // 2 GB and more do not fit the entry's size field; a sparse file costs nothing.
        std::ofstream big(t.src / "HUGE.ZIP");
    }
    // 2^31 bytes is the smallest size that is refused: the largest std::int32_t is 2147483647, one
    // less.
    fs::resize_file(t.src / "HUGE.ZIP", std::uintmax_t{1} << 31);
    write_text(t.src / "files.bbs", "MISSING.ZIP gone\r\nDIR.ZIP a directory\r\nHUGE.ZIP big\r\nGOOD.TXT fine\r\n");
    auto r = listimport(t);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "Suche Datei...MISSING.ZIP wurde nicht gefunden, Datei wird übersprungen !\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Suche Datei...DIR.ZIP ist keine gewöhnliche Datei, Datei wird übersprungen !\n"));
    EXPECT_TRUE(has(r.out, "Suche Datei...HUGE.ZIP ist zu groß für den Katalog, Datei wird übersprungen !\n"));
    EXPECT_TRUE(has(r.out, "Insgesamt wurden 1 Dateien ( 0 KB ) erfolgreich importiert !\n"));
    EXPECT_EQ(read_bytes(t.catalogue()), header_bytes(2) + old_entry_bytes() + entry_bytes(good));
    EXPECT_EQ(names_in(t.area), (std::set<std::string>{"files.dat", "GOOD.TXT"}));

    // An empty name line of a text list names no file at all.
    write_text(t.src / "list.txt", "\nno name\nGOOD.TXT\nfine\n");
    r = run_import("textimport", {t.src.string(), "list.txt", t.area.string(), "Sysop"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "Suche Datei... wurde nicht gefunden, Datei wird übersprungen !\n")) << r.out;
    // The first run made the count 2. The second adds only GOOD.TXT, so the same entry stands
    // there twice.
    EXPECT_EQ(read_bytes(t.catalogue()), header_bytes(3) + old_entry_bytes() + entry_bytes(good) + entry_bytes(good));
}

TEST(mends, source_and_catalogue_in_one_directory) {
    tree t;
    t.file("ONE.ZIP", 5000);
    // Now src holds both the list and a catalogue, and the one in area plays no part.
    fs::copy_file(t.catalogue(), t.src / "files.dat");
    write_text(t.src / "files.bbs", "ONE.ZIP one\r\n");
    // Read before the run, because source and target are one file here: comparing them afterwards
    // would hold even if the copy had emptied it.
    const auto content = read_bytes(t.src / "ONE.ZIP");
    // The slash at the end makes the two answers differ as text though they name the same
    // directory, so comparing the answers would not reveal it.
    auto r = run_import("listimport", {t.src.string(), t.src.string() + "/", "Sysop"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_bytes(t.src / "ONE.ZIP"), content);
    EXPECT_EQ(read_bytes(t.src / "files.dat"),
              header_bytes(2) + old_entry_bytes() +
                  entry_bytes({"ONE.ZIP", 5000, "ONE.ZIP: siehe Beschreibung !", "Sysop", "one"}));
}

TEST(mends, a_read_only_source_is_read_not_waited_for) {
    tree t;
    t.file("RO.ZIP", 4096);
    ::chmod((t.src / "RO.ZIP").c_str(), 0444);
    write_text(t.src / "files.bbs", "RO.ZIP read only\r\n");
    auto r = listimport(t);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // With mode 0444 the source grants nobody write permission, so the program has to get by with
    // reading. A refusal taken for a file in use would keep it waiting.
    EXPECT_EQ(read_bytes(t.area / "RO.ZIP"), read_bytes(t.src / "RO.ZIP"));
    EXPECT_EQ(read_bytes(t.catalogue()),
              header_bytes(2) + old_entry_bytes() +
                  entry_bytes({"RO.ZIP", 4096, "RO.ZIP: siehe Beschreibung !", "Sysop", "read only"}));
}

TEST(mends, a_target_that_cannot_be_created_is_not_registered) {
    tree t;
    t.file("LOCKED.ZIP", 900);
    t.file("GOOD.TXT", 7);
    // Known content, so that a target emptied or overwritten before the failure is noticed.
    write_text(t.area / "LOCKED.ZIP", "old");
    ::chmod((t.area / "LOCKED.ZIP").c_str(), 0444);
    write_text(t.src / "files.bbs", "LOCKED.ZIP new\r\nGOOD.TXT fine\r\n");
    auto r = listimport(t);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // Error 5 is the DOS code for access denied.
    EXPECT_TRUE(has(r.out, "Kopieren von LOCKED.ZIP fehlgeschlagen (Fehler 5), Datei wird nicht registriert !\n"))
        << r.out;
    EXPECT_EQ(read_text(t.area / "LOCKED.ZIP"), "old");
    EXPECT_TRUE(has(r.out, "Insgesamt wurden 1 Dateien ( 0 KB ) erfolgreich importiert !\n"));
    // The count rises by one only, for GOOD.TXT: an entry without its file must not stay behind.
    EXPECT_EQ(read_bytes(t.catalogue()), header_bytes(2) + old_entry_bytes() + entry_bytes(good));
}

TEST(mends, a_catalogue_that_cannot_take_entries_stops_before_any_copy) {
    struct catalogue_case {
        const char* what;
        // Called once the tree and the list are complete, so the catalogue is the only thing
        // wrong.
        std::function<void(const tree&)> spoil;
        std::string message;  // behind the catalogue's path
        // False when `spoil` removes the whole directory: the checks that look into it are then
        // left out.
        bool area_exists;
    };
    // The errors are DOS codes: 2 file not found, 3 path not found, 5 access denied. The 50 bytes
    // of the last case open without trouble but are fewer than the 107 of a header.
    const catalogue_case cases[] = {
        {"missing", [](const tree& t) { fs::remove(t.catalogue()); }, "\\files.dat nicht öffnen (Fehler 2) !", true},
        {"directory missing", [](const tree& t) { fs::remove_all(t.area); }, "\\files.dat nicht öffnen (Fehler 3) !",
         false},
        {"read-only", [](const tree& t) { ::chmod(t.catalogue().c_str(), 0444); },
         "\\files.dat nicht öffnen (Fehler 5) !", true},
        {"shorter than its header", [](const tree& t) { fs::resize_file(t.catalogue(), 50); },
         "\\files.dat ist keine files.dat: kürzer als ihr Kopf !", true},
    };
    for (const auto& c : cases) {
        tree t;
        t.file("ONE.ZIP", 10);
        write_text(t.src / "files.bbs", "ONE.ZIP one\r\n");
        c.spoil(t);
        // Stays empty where no catalogue is left to read, and the comparison at the end is skipped
        // for it.
        const bytes before = c.area_exists && fs::exists(t.catalogue()) ? read_bytes(t.catalogue()) : bytes{};
        auto r = listimport(t);
        EXPECT_EQ(r.exit_code, 1) << c.what << r.out;
        EXPECT_TRUE(has(r.out, t.area.string() + c.message + "\n")) << c.what << r.out;
        // Neither the search for the first file nor the closing total may appear: the run has to
        // end before it looks at the list's entries.
        EXPECT_FALSE(has(r.out, "Suche Datei")) << c.what;
        EXPECT_FALSE(has(r.out, "Insgesamt")) << c.what;
        if (c.area_exists) {
            EXPECT_FALSE(fs::exists(t.area / "ONE.ZIP")) << c.what;
            if (!before.empty()) {
                EXPECT_EQ(read_bytes(t.catalogue()), before) << c.what;
            }
        }
    }
}

TEST(mends, a_missing_list_ends_after_the_opening_line) {
    tree t;
    auto r = listimport(t);
    EXPECT_EQ(r.exit_code, 1);
    const auto out = lines_of(r.out);
    // Three answered prompts, the opening line and the refusal. The assertion also guards the two
    // indexes below.
    ASSERT_EQ(out.size(), 5u) << r.out;
    EXPECT_EQ(out[3], "Öffne " + t.src.string() + "\\files.bbs...");
    EXPECT_EQ(out[4], "Kann " + t.src.string() + "\\files.bbs nicht öffnen (Fehler 2) !");

    r = run_import("textimport", {t.src.string(), "none.txt", t.area.string(), "Sysop"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.out, "Öffne " + t.src.string() + "\\none.txt...\nKann " + t.src.string() +
                               "\\none.txt nicht öffnen (Fehler 2) !\n"))
        << r.out;
}

TEST(mends, a_full_catalogue_takes_no_entry_that_would_wrap_the_count) {
    tree t;
    t.file("ONE.ZIP", 10);
    write_text(t.src / "files.bbs", "ONE.ZIP one\r\n");
    // A real catalogue of 65535 entries: its length agrees with its count.
    test_support::write_bytes(t.catalogue(), header_bytes(65535) + old_entry_bytes());
    // 22609682 bytes. The count is a 16-bit number, so one more entry would turn 65535 into 0.
    const auto full = static_cast<std::uintmax_t>(107 + 345 * 65535);
    // The file grows with zero bytes, so only the first entry has the pattern.
    fs::resize_file(t.catalogue(), full);
    auto r = listimport(t);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.out, t.area.string() + "\\files.dat hat schon 65535 Einträge, ONE.ZIP wird nicht registriert !\n"))
        << r.out;
    EXPECT_EQ(fs::file_size(t.catalogue()), full);
    const bytes after = read_bytes(t.catalogue());
    // 452 = 107 + 345, the header with its count and the first entry. Together with the unchanged
    // size this shows that nothing was appended or counted.
    EXPECT_EQ(bytes(after.begin(), after.begin() + 452), header_bytes(65535) + old_entry_bytes());
    EXPECT_FALSE(fs::exists(t.area / "ONE.ZIP"));
}

TEST(mends, an_entry_that_cannot_be_written_leaves_count_and_catalogue_as_they_were) {
    tree t;
    t.file("SMALL.ZIP", 100);
    write_text(t.src / "files.bbs", "SMALL.ZIP small\r\n");
    // 797 bytes of catalogue under a limit of 1024 bytes per file: the copy fits, the entry not.
    const bytes catalogue = header_bytes(2) + old_entry_bytes() + old_entry_bytes();
    test_support::write_bytes(t.catalogue(), catalogue);
    // The limit is inherited by the program; the test itself writes nothing while it runs.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges. The entry would end at 797 + 345 = 1142, past the limit.
    limited.rlim_cur = 1024;
    // An ignored signal stays ignored in a program started from here, so this reaches the importer
    // too. By default SIGXFSZ would end it before it could report anything.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // ignored, so a write past it fails instead
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The run has to stand between setting the limit and restoring it, since a process takes over
    // its limits when it starts.
    auto r = listimport(t);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // Error 39 is the DOS code for a full disk.
    EXPECT_TRUE(has(r.out, "Eintrag für SMALL.ZIP kann nicht geschrieben werden (Fehler 39) !\n")) << r.out;
    // 227 bytes are free below the limit, so part of an entry could get in. Neither such a part
    // nor a raised count may remain.
    EXPECT_EQ(read_bytes(t.catalogue()), catalogue);
}

TEST(mends, the_breaks_end_where_the_last_break_would_fall_on_character255) {
    tree t;
    t.file("LOOP.ZIP", 1);
    // 176 + 1 + 77 + 1 = 255 characters, the longest text a description can have while it is laid
    // out. The hyphen is the last of them.
    const std::string description = std::string(176, 'a') + "\r" + std::string(77, 'a') + "-";
    write_text(t.src / "l.txt", "LOOP.ZIP\n" + description + "\n");
    auto r = run_import("textimport", {t.src.string(), "l.txt", t.area.string(), "Sysop"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // No break was inserted, so the text is registered as it came, with its lone CR, and cut to
    // the first 240 characters.
    EXPECT_EQ(read_bytes(t.catalogue()),
              header_bytes(2) + old_entry_bytes() +
                  entry_bytes({"LOOP.ZIP", 1, "LOOP.ZIP: siehe Beschreibung !", "Sysop", description.substr(0, 240)}));
}

TEST(mends, a_script_that_ends_short_answers_nothing) {
    tree t;
    t.file("ONE.ZIP", 10);
    write_text(t.src / "files.bbs", "ONE.ZIP one\r\n");
    const auto before = read_bytes(t.catalogue());
    // Two answers where three are asked for: the input ends at the prompt for the uploader.
    auto r = run_import("listimport", {t.src.string(), t.area.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.out, "Eingabe beendet, Programm abgebrochen !\n")) << r.out;
    // The end of input is not taken for an empty answer: the program stops before it opens the
    // list, and the catalogue stays as it was.
    EXPECT_FALSE(has(r.out, "Öffne"));
    EXPECT_EQ(read_bytes(t.catalogue()), before);
}

}  // namespace
