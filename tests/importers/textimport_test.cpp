// textimport end to end: a text list of name and description lines, files.dat byte for byte.
#include <gtest/gtest.h>

#include "tests/importers/entry_bytes.hpp"

namespace {

using namespace import_test;
using test_support::read_bytes;
using test_support::write_text;

// Three files go in behind the one entry the catalogue starts with. The sizes bring out the
// rounding: 1023 + 1024 + 3000 = 5047 bytes make 4 KB when the sum is divided by 1024 and cut,
// while cutting each file first would give 0 + 1 + 2 = 3.
TEST(textimport, imports_every_pair_of_lines) {
    tree t;
    t.file("README.TXT", 1023);
    t.file("TOOL.ZIP", 1024);
    t.file("LAST.ZIP", 3000);
    // LF line ends, a description with leading blanks, a name without a description line,
    // and a ^Z behind which nothing counts.
    write_text(t.src / "liste.txt",
               "README.TXT\n"
               "Read me first\n"
               "tool.zip\n"
               "   A tool\n"
               "LAST.ZIP\n"
               "\x1a"
               "GHOST.ZIP\nnever seen\n");

    auto r = run_import("textimport", {t.src.string(), "liste.txt", t.area.string(), "Sysop"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    // The program joins the directory and the list's name with a backslash, even after a path with
    // slashes.
    const std::string src = t.src.string() + "\\";
    const auto out = lines_of(r.out);
    ASSERT_GE(out.size(), 7u) << r.out;
    EXPECT_EQ(out[0], "Quellverzeichnis: " + t.src.string());
    EXPECT_EQ(out[1], "Name der TXT Datei: liste.txt");
    EXPECT_EQ(out[2], "Verzeichnis mit der files.dat: " + t.area.string());
    EXPECT_EQ(out[3], "Uploadername für die Dateien: Sysop");
    EXPECT_EQ(out[4], "Öffne " + src + "liste.txt...");
    EXPECT_EQ(out[5], "Suche Datei...README.TXT wurde gefunden...");
    EXPECT_EQ(out[out.size() - 2], "Insgesamt wurden 3 Dateien ( 4 KB ) erfolgreich importiert !");
    EXPECT_EQ(out.back(), "Schließe " + src + "liste.txt...");
    EXPECT_NE(r.out.find("Zugehörige Beschreibung: \n   A tool\n"), std::string::npos);
    EXPECT_NE(r.out.find("Registriere und kopiere Datei...( 1 KB )\n"), std::string::npos);
    // Reading ends at the ^Z, so the name behind it is not even mentioned as missing.
    EXPECT_EQ(r.out.find("GHOST"), std::string::npos);

    // The count is 4, the old entry plus three. The list says tool.zip, the entry TOOL.ZIP, and
    // LAST.ZIP gets an empty description because the ^Z comes where its text would be.
    EXPECT_EQ(read_bytes(t.catalogue()),
              header_bytes(4) + old_entry_bytes() +
                  entry_bytes({"README.TXT", 1023, "README.TXT: siehe Beschreibung !", "Sysop", "Read me first"}) +
                  entry_bytes({"TOOL.ZIP", 1024, "TOOL.ZIP: siehe Beschreibung !", "Sysop", "   A tool"}) +
                  entry_bytes({"LAST.ZIP", 3000, "LAST.ZIP: siehe Beschreibung !", "Sysop", ""}));
    for (const char* name : {"README.TXT", "TOOL.ZIP", "LAST.ZIP"})
        EXPECT_EQ(read_bytes(t.area / name), read_bytes(t.src / name)) << name;
    // Tells the two spellings apart on a file system that heeds case: the copy bears the name of
    // the entry.
    EXPECT_FALSE(std::filesystem::exists(t.area / "tool.zip"));
}

TEST(textimport, long_descriptions_become78_column_lines_cut_to240) {
    tree t;
    t.file("BIG.ZIP", 5);
    // 25 words of nine letters: lines break after 7 words (69 characters, 9 blanks of padding)
    // three times, then 4 words remain; the padded text is cut to 240 characters.
    std::string text;
    for (int i = 0; i < 25; ++i) text.append(i ? " " : "").append("abcdefghi");
    // CR LF here, LF in the test above; the CR must not end up in the description.
    write_text(t.src / "l.txt", "BIG.ZIP\r\n" + text + "\r\n");
    auto r = run_import("textimport", {t.src.string(), "l.txt", t.area.string(), "Sysop"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::string line7, line4;
    for (int i = 0; i < 7; ++i) line7.append(i ? " " : "").append("abcdefghi");
    for (int i = 0; i < 4; ++i) line4.append(i ? " " : "").append("abcdefghi");
    const std::string pad(9, ' ');
    // An eighth word would need 69 + 1 + 9 = 79 columns, one too many. Three padded lines make 3 *
    // 78 = 234 characters, so only the first 6 of the last line, abcdef, survive the cut.
    const std::string kommentar = (line7 + pad + line7 + pad + line7 + pad + line4).substr(0, 240);
    EXPECT_EQ(read_bytes(t.catalogue()),
              header_bytes(2) + old_entry_bytes() +
                  entry_bytes({"BIG.ZIP", 5, "BIG.ZIP: siehe Beschreibung !", "Sysop", kommentar}));
}

}  // namespace
