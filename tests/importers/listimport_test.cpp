// listimport end to end: a files.bbs in a source tree, the copies and files.dat byte for byte.
#include <gtest/gtest.h>

#include "tests/importers/entry_bytes.hpp"

namespace {

using namespace import_test;
using test_support::read_bytes;
using test_support::write_text;

// Nine-letter words joined by blanks.
std::string words(int n) {
    std::string s;
    // The blank goes in front of every word but the first, so n words make 10n - 1 characters:
    // words(10) has 99, words(7) has 69.
    for (int i = 0; i < n; ++i) s.append(i ? " " : "").append("abcdefghi");
    return s;
}

TEST(listimport, imports_every_file_line_of_the_list) {
    tree t;
    // Lower case on disk and in the list, but upper case in the transcript, the entry and the
    // copy. At 1023 bytes it is one byte short of a KB, so its size line shows 0 KB.
    t.file("demo.zip", 1023);
    t.file("README.TXT", 1023);
    t.file("VERYLONGFILE", 1023);          // the listed name cut to 12 characters
    t.file("VERYLONGFILENAME.ZIP", 9999);  // the uncut name, never used
    t.file("NODESC.ZIP", 2048);
    // Four of these lines name a file. The line that starts with a blank and the empty line give
    // neither an entry nor a line of the transcript, and NODESC.ZIP has nothing behind its name,
    // which is an empty description and no error.
    write_text(t.src / "files.bbs",
               "demo.zip    A small demo\r\n"
               " continues the description above\r\n"
               "\r\n"
               "README.TXT " +
                   words(10) +
                   "\r\n"
                   "VERYLONGFILENAME.ZIP Long name\r\n"
                   "NODESC.ZIP\r\n");

    // The answers go in the order of the prompts: source directory, catalogue directory, uploader.
    auto r = run_import("listimport", {t.src.string(), t.area.string(), "Jürgen"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    // The program joins directory and file name with a backslash, even behind an answer that is a
    // path of the host, so the expected lines have to do the same.
    const std::string src = t.src.string() + "\\";
    // The whole transcript is compared, so an extra, missing or misplaced line fails as well. The
    // 99 characters of README.TXT appear as two lines, words(7) and words(3), because the screen
    // shows the breaks before they are turned into padding.
    const std::vector<std::string> expected = {
        "Quellverzeichnis: " + t.src.string(),
        "Verzeichnis mit der files.dat: " + t.area.string(),
        "Uploadername für die Dateien: Jürgen",
        "Öffne " + src + "files.bbs...",
        "Suche Datei...DEMO.ZIP wurde gefunden...",
        "Zugehöriger Kommentar: DEMO.ZIP: siehe Beschreibung !",
        "Zeilenumbrüche werden eingefügt...",
        "Zugehörige Beschreibung: ",
        "A small demo",
        "Konvertiere Kommentar...",
        "Hole Dateigröße...",
        "Registriere und kopiere Datei...( 0 KB )",
        "Suche Datei...README.TXT wurde gefunden...",
        "Zugehöriger Kommentar: README.TXT: siehe Beschreibung !",
        "Zeilenumbrüche werden eingefügt...",
        "Zugehörige Beschreibung: ",
        words(7),
        words(3),
        "Konvertiere Kommentar...",
        "Hole Dateigröße...",
        "Registriere und kopiere Datei...( 0 KB )",
        "Suche Datei...VERYLONGFILENAME.ZIP wurde gefunden...",
        "Zugehöriger Kommentar: VERYLONGFILENAME.ZIP: siehe Beschre",
        "Zeilenumbrüche werden eingefügt...",
        "Zugehörige Beschreibung: ",
        "Long name",
        "Konvertiere Kommentar...",
        "Hole Dateigröße...",
        "Registriere und kopiere Datei...( 0 KB )",
        "Suche Datei...NODESC.ZIP wurde gefunden...",
        "Zugehöriger Kommentar: NODESC.ZIP: siehe Beschreibung !",
        "Zeilenumbrüche werden eingefügt...",
        "Zugehörige Beschreibung: ",
        "",
        "Konvertiere Kommentar...",
        "Hole Dateigröße...",
        "Registriere und kopiere Datei...( 2 KB )",
        // 3 × 1023 + 2048 = 5117 bytes: 4 KB, not the sum 2 of the figures above.
        "Insgesamt wurden 4 Dateien ( 4 KB ) erfolgreich importiert !",
        "Schließe " + src + "files.bbs...",
    };
    EXPECT_EQ(lines_of(r.out), expected);

    // The answer is UTF-8, but the catalogue holds DOS text, where ü is the single byte 0x81. The
    // escape ends before the r, which is no hex digit.
    const std::string uploader = "J\x81rgen";
    // The tree starts with one entry, so four imports bring the count to 5. In README.TXT the
    // break after 69 characters becomes 9 blanks, which fill the line to 78 columns. The long name
    // is cut to 12 characters in the name field, while the komment is built from the uncut name
    // and then cut to 35.
    const bytes want = header_bytes(5) + old_entry_bytes() +
                       entry_bytes({"DEMO.ZIP", 1023, "DEMO.ZIP: siehe Beschreibung !", uploader, "A small demo"}) +
                       entry_bytes({"README.TXT", 1023, "README.TXT: siehe Beschreibung !", uploader,
                                    words(7) + std::string(9, ' ') + words(3)}) +
                       entry_bytes(
                           {"VERYLONGFILE", 1023, "VERYLONGFILENAME.ZIP: siehe Beschre", uploader, "Long name"}) +
                       entry_bytes({"NODESC.ZIP", 2048, "NODESC.ZIP: siehe Beschreibung !", uploader, ""});
    EXPECT_EQ(read_bytes(t.catalogue()), want);

    // The copies carry the names as registered, in upper case, and the bytes of their sources.
    EXPECT_EQ(read_bytes(t.area / "DEMO.ZIP"), read_bytes(t.src / "demo.zip"));
    EXPECT_EQ(read_bytes(t.area / "README.TXT"), read_bytes(t.src / "README.TXT"));
    // The two long-named sources differ in size, 1023 against 9999 bytes, so a copy made from the
    // wrong one would show here.
    EXPECT_EQ(read_bytes(t.area / "VERYLONGFILE"), read_bytes(t.src / "VERYLONGFILE"));
    EXPECT_EQ(read_bytes(t.area / "NODESC.ZIP"), read_bytes(t.src / "NODESC.ZIP"));
    // This holds only where file names are case-sensitive: elsewhere demo.zip would find the copy
    // DEMO.ZIP.
    EXPECT_FALSE(std::filesystem::exists(t.area / "demo.zip"));
    EXPECT_FALSE(std::filesystem::exists(t.area / "VERYLONGFILENAME.ZIP"));
}

TEST(listimport, a_second_run_registers_everything_again) {
    tree t;
    t.file("ONE.ZIP", 10);
    write_text(t.src / "files.bbs", "ONE.ZIP One\r\n");
    const entry_fields one{"ONE.ZIP", 10, "ONE.ZIP: siehe Beschreibung !", "Sysop", "One"};
    // The second run finds ONE.ZIP both registered and copied. It neither skips nor replaces the
    // old entry but appends an equal one, so the count goes from 1 over 2 to 3.
    for (int run = 1; run <= 2; ++run) {
        auto r = run_import("listimport", {t.src.string(), t.area.string(), "Sysop"});
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    EXPECT_EQ(read_bytes(t.catalogue()), header_bytes(3) + old_entry_bytes() + entry_bytes(one) + entry_bytes(one));
}

TEST(listimport, an_empty_catalogue_gets_its_first_entry_behind_the_header) {
    tree t;
    t.file("ONE.ZIP", 10);
    write_text(t.src / "files.bbs", "ONE.ZIP One\r\n");
    // This replaces the catalogue of the tree by a bare header of 107 bytes, so the first entry
    // has to start at offset 107.
    test_support::write_bytes(t.catalogue(), header_bytes(0));
    auto r = run_import("listimport", {t.src.string(), t.area.string(), "Sysop"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_bytes(t.catalogue()),
              header_bytes(1) + entry_bytes({"ONE.ZIP", 10, "ONE.ZIP: siehe Beschreibung !", "Sysop", "One"}));
}

TEST(listimport, drive_letters_and_an_empty_answer) {
    tree t;
    t.file("ONE.ZIP", 10);
    // The list is stored in upper case while the program asks for files.bbs: the name has to be
    // found without regard to case.
    write_text(t.src / "FILES.BBS", "ONE.ZIP One\r\n");
    // Answers as a DOS sysop types them: a drive, backslashes, a directory ending in ":".
    auto r = test_support::run_program(on_path("timeout"), {"60", test_support::bin_path("listimport")},
                                       "f:\\src\nf:\\area\\\nSysop\n",
                                       {{"ORBIT_CLOCK", "1996-03-24 10:30:00"}, {"ORBIT_DRIVE_F", t.root.str()}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The message keeps the path in the form it was typed, not the host directory behind drive F,
    // and a backslash is added since the answer had none at its end.
    EXPECT_NE(r.out.find("Öffne f:\\src\\files.bbs...\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_bytes(t.catalogue()),
              header_bytes(2) + old_entry_bytes() +
                  entry_bytes({"ONE.ZIP", 10, "ONE.ZIP: siehe Beschreibung !", "Sysop", "One"}));

    // An empty answer is the root directory of the drive: an unmapped drive has none.
    r = test_support::run_program(on_path("timeout"), {"60", test_support::bin_path("listimport")},
                                  "\nq:\\area\nSysop\n", {}, t.root.path());
    // The tool timeout reports 124 for a run it had to stop, so 1 is the program's own exit code.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Öffne \\files.bbs...\n"), std::string::npos) << r.out;
}

}  // namespace
