// The importers beside other runs and odd files: one catalogue for three runs, re-imports that
// fail or are killed, a catalogue that disagrees with its count, links, FIFOs, endless lines.
#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "tests/support/child.hpp"
#include "tests/importers/entry_bytes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace import_test;
using test_support::child;
using test_support::read_bytes;
using test_support::read_text;
using test_support::write_text;

const std::map<std::string, std::string> settings{{"ORBIT_CLOCK", "1996-03-24 10:30:00"}, {"NO_COLOR", "1"}};

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::string answers(const fs::path& src, const fs::path& area) {
    return src.string() + "\n" + area.string() + "\nSysop\n";
}

test_support::run_result listimport(const tree& t) {
    return run_import("listimport", {t.src.string(), t.area.string(), "Sysop"});
}

// listimport with the files it writes limited to two blocks of at least 512 bytes: a catalogue
// fits, a copy of 5000 bytes does not. With the limit's signal ignored a write past it fails, as
// on a full disk; otherwise the signal kills the run in the middle of its copy.
enum class past_the_limit { write_fails, run_killed };
test_support::run_result listimport_limited(const tree& t, past_the_limit what,
                                            const std::map<std::string, std::string>& env = settings) {
    const std::string shell = std::string("ulimit -c 0; ulimit -f 2; ") +
                              (what == past_the_limit::write_fails ? "trap '' XFSZ; " : "") + "exec \"$0\"";
    return test_support::run_program("/bin/sh", {"-c", shell, test_support::bin_path("listimport")},
                                     answers(t.src, t.area), env);
}

// The names of the entries, from a catalogue whose length agrees with its count.
std::multiset<std::string> entry_names(const bytes& catalogue) {
    std::multiset<std::string> names;
    for (std::size_t at = 107; at + 345 <= catalogue.size(); at += 345)
        names.insert(std::string(reinterpret_cast<const char*>(&catalogue[at + 1]), catalogue[at]));
    return names;
}

TEST(runs, three_imports_into_one_catalogue_at_once_keep_every_entry) {
    tree t;
    constexpr int runs = 3, per_run = 300;
    std::vector<fs::path> sources;
    std::multiset<std::string> expected{
        std::string(reinterpret_cast<const char*>(&old_entry_bytes()[1]), old_entry_bytes()[0])};
    for (int r = 0; r < runs; ++r) {
        sources.push_back(t.root / ("src" + std::to_string(r)));
        fs::create_directory(sources.back());
        std::string list;
        for (int i = 0; i < per_run; ++i) {
            const std::string name =
                std::string("R").append(std::to_string(r)).append("F").append(std::to_string(1000 + i)).append(".ZIP");
            write_text(sources.back() / name, name);
            list += name + " file of run " + std::to_string(r) + "\r\n";
            expected.insert(name);
        }
        write_text(sources.back() / "files.bbs", list);
    }
    std::vector<std::unique_ptr<child>> importers;
    for (const auto& src : sources) {
        importers.push_back(std::make_unique<child>("listimport", std::vector<std::string>{}, settings));
        importers.back()->write_input(answers(src, t.area));
        importers.back()->close_input();
    }
    for (auto& c : importers) {
        EXPECT_EQ(c->finish(), 0) << c->output();
        EXPECT_TRUE(has(c->output(), "Insgesamt wurden 300 Dateien")) << c->output();
    }
    const bytes catalogue = read_bytes(t.catalogue());
    ASSERT_EQ(catalogue.size(), 107 + 345 * (1 + runs * per_run));
    EXPECT_EQ(catalogue[0] | catalogue[1] << 8, 1 + runs * per_run);
    const bytes head = header_bytes(1);
    EXPECT_EQ(bytes(catalogue.begin() + 2, catalogue.begin() + 452),
              bytes(head.begin() + 2, head.end()) + old_entry_bytes());
    EXPECT_EQ(entry_names(catalogue), expected);
    EXPECT_EQ(names_in(t.area).size(), 1 + runs * per_run);
}

// A file of the same name is registered already: it stays whole whatever becomes of the copy
// that would replace it, and no scratch file is left behind once a run has gone through.
TEST(runs, a_reimport_that_fails_or_is_killed_leaves_the_registered_file_whole) {
    tree t;
    t.file("OLD.ZIP", 5000);
    write_text(t.area / "OLD.ZIP", "registered");
    write_text(t.src / "files.bbs", "OLD.ZIP new version\r\n");
    const bytes catalogue = read_bytes(t.catalogue());

    auto full = listimport_limited(t, past_the_limit::write_fails);
    EXPECT_EQ(full.exit_code, 1) << full.out;
    EXPECT_TRUE(has(full.out, "Kopieren von OLD.ZIP fehlgeschlagen (Fehler 39), Datei wird nicht registriert !\n"))
        << full.out;
    EXPECT_EQ(read_text(t.area / "OLD.ZIP"), "registered");
    EXPECT_EQ(names_in(t.area), (std::set<std::string>{"files.dat", "OLD.ZIP"}));
    EXPECT_EQ(read_bytes(t.catalogue()), catalogue);

    auto killed = listimport_limited(t, past_the_limit::run_killed);
    EXPECT_GE(killed.exit_code, 128) << killed.out;
    EXPECT_EQ(read_text(t.area / "OLD.ZIP"), "registered");
    EXPECT_EQ(read_bytes(t.catalogue()), catalogue);

    auto again = listimport(t);
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_EQ(read_bytes(t.area / "OLD.ZIP"), read_bytes(t.src / "OLD.ZIP"));
    EXPECT_EQ(names_in(t.area), (std::set<std::string>{"files.dat", "OLD.ZIP"}));
    EXPECT_EQ(read_bytes(t.catalogue()),
              header_bytes(2) + old_entry_bytes() +
                  entry_bytes({"OLD.ZIP", 5000, "OLD.ZIP: siehe Beschreibung !", "Sysop", "new version"}));
}

// A new file grows without a name: a copy that fails, or a run killed in it, leaves nothing in
// the area, not even a scratch file for the next run to clear.
TEST(runs, a_new_file_that_fails_or_is_killed_leaves_nothing_in_the_area) {
    tree t;
    t.file("NEW.ZIP", 5000);
    write_text(t.src / "files.bbs", "NEW.ZIP first version\r\n");
    const bytes catalogue = read_bytes(t.catalogue());
    const std::set<std::string> only_catalogue{"files.dat"};

    auto full = listimport_limited(t, past_the_limit::write_fails);
    EXPECT_EQ(full.exit_code, 1) << full.out;
    EXPECT_TRUE(has(full.out, "Kopieren von NEW.ZIP fehlgeschlagen (Fehler 39), Datei wird nicht registriert !\n"))
        << full.out;
    EXPECT_EQ(names_in(t.area), only_catalogue);
    EXPECT_EQ(read_bytes(t.catalogue()), catalogue);

    auto killed = listimport_limited(t, past_the_limit::run_killed);
    EXPECT_GE(killed.exit_code, 128) << killed.out;
    EXPECT_EQ(names_in(t.area), only_catalogue);
    EXPECT_EQ(read_bytes(t.catalogue()), catalogue);

    auto again = listimport(t);
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_EQ(read_bytes(t.area / "NEW.ZIP"), read_bytes(t.src / "NEW.ZIP"));
    EXPECT_EQ(names_in(t.area), (std::set<std::string>{"files.dat", "NEW.ZIP"}));
}

// Where the file system cannot make a file without a name, the new file grows under the run's
// scratch name instead: it is published whole, and a copy that fails leaves nothing behind. Where
// renames cannot refuse an existing target either (network and FUSE mounts), the name is made
// with a hard link.
TEST(runs, without_unnamed_files_the_scratch_name_serves) {
    for (const char* lacking : {"tmpfile", "tmpfile,noreplace"}) {
        tree t;
        t.file("NEW.ZIP", 5000);
        write_text(t.src / "files.bbs", "NEW.ZIP first version\r\n");
        auto without = settings;
        without["LD_PRELOAD"] = FS_LACKS;
        without["ORBIT_TEST_LACKS"] = lacking;
        without["ORBIT_TEST_REFUSALS"] = (t.root / "refused").string();
        test_support::allow_preload(without);

        auto full = listimport_limited(t, past_the_limit::write_fails, without);
        EXPECT_EQ(full.exit_code, 1) << lacking << full.out << full.err;
        EXPECT_TRUE(has(full.out, "Kopieren von NEW.ZIP fehlgeschlagen (Fehler 39), Datei wird nicht registriert !\n"))
            << lacking << full.out;
        EXPECT_EQ(names_in(t.area), (std::set<std::string>{"files.dat"})) << lacking;

        auto r = test_support::run_program(test_support::bin_path("listimport"), {}, answers(t.src, t.area), without);
        EXPECT_EQ(r.exit_code, 0) << lacking << r.out << r.err;
        EXPECT_EQ(read_bytes(t.area / "NEW.ZIP"), read_bytes(t.src / "NEW.ZIP")) << lacking;
        EXPECT_EQ(names_in(t.area), (std::set<std::string>{"files.dat", "NEW.ZIP"})) << lacking;
        const std::string refused = test_support::read_text(t.root / "refused");
        EXPECT_TRUE(has(refused, "O_TMPFILE\n")) << lacking << refused;
        EXPECT_EQ(has(refused, "renameat2\n"), std::string_view(lacking).ends_with("noreplace")) << lacking << refused;
    }
}

// On a mount that lacks unnamed files and refusing renames, every question costs a round trip:
// a run asks each of them once, not once per file, and every file still arrives whole.
TEST(runs, a_file_systems_refusal_is_asked_once_per_run) {
    tree t;
    std::string list;
    for (const char* name : {"ONE.ZIP", "TWO.ZIP", "THREE.ZIP"}) {
        t.file(name, 700);
        list += std::string(name) + " file\r\n";
    }
    write_text(t.src / "files.bbs", list);
    auto without = settings;
    without["LD_PRELOAD"] = FS_LACKS;
    without["ORBIT_TEST_LACKS"] = "tmpfile,noreplace";
    without["ORBIT_TEST_REFUSALS"] = (t.root / "refused").string();
    test_support::allow_preload(without);

    auto r = test_support::run_program(test_support::bin_path("listimport"), {}, answers(t.src, t.area), without);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* name : {"ONE.ZIP", "TWO.ZIP", "THREE.ZIP"})
        EXPECT_EQ(read_bytes(t.area / name), read_bytes(t.src / name)) << name;
    EXPECT_EQ(names_in(t.area), (std::set<std::string>{"files.dat", "ONE.ZIP", "TWO.ZIP", "THREE.ZIP"}));
    EXPECT_EQ(test_support::read_text(t.root / "refused"), "O_TMPFILE\nrenameat2\n");
}

TEST(runs, a_catalogue_whose_length_disagrees_with_its_count_stops_before_any_copy) {
    tree t;
    t.file("GOOD.TXT", 7);
    write_text(t.src / "files.bbs", "GOOD.TXT fine\r\n");
    // A run killed between appending its entry and raising the count left this behind.
    const bytes catalogue = header_bytes(1) + old_entry_bytes() + bytes(100, 0x55);
    test_support::write_bytes(t.catalogue(), catalogue);
    auto r = listimport(t);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(has(r.out, t.area.string() +
                               "\\files.dat passt nicht zu ihrer Anzahl: 1 Einträge, aber 552 Bytes "
                               "(erwartet 452) !\nBitte erst die files.dat reparieren, Import abgebrochen !\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Suche Datei")) << r.out;
    EXPECT_EQ(read_bytes(t.catalogue()), catalogue);
    EXPECT_EQ(names_in(t.area), (std::set<std::string>{"files.dat"}));
}

TEST(runs, links_fifos_and_devices_are_never_copied_or_read) {
    tree t;
    write_text(t.root / "SECRET.TXT", "outside");
    t.file("GOOD.TXT", 7);
    fs::create_symlink(t.root / "SECRET.TXT", t.src / "LINK.ZIP");
    fs::create_symlink("GOOD.TXT", t.src / "INSIDE.ZIP");
    ASSERT_EQ(::mkfifo((t.src / "FIFO.ZIP").c_str(), 0644), 0);
    write_text(t.src / "files.bbs", "LINK.ZIP out\r\nINSIDE.ZIP in\r\nFIFO.ZIP pipe\r\nGOOD.TXT fine\r\n");
    auto r = listimport(t);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "Suche Datei...LINK.ZIP ist ein symbolischer Verweis, Datei wird übersprungen !\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Suche Datei...INSIDE.ZIP ist ein symbolischer Verweis, Datei wird übersprungen !\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Suche Datei...FIFO.ZIP ist keine gewöhnliche Datei, Datei wird übersprungen !\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Insgesamt wurden 1 Dateien ( 0 KB ) erfolgreich importiert !\n")) << r.out;
    EXPECT_EQ(names_in(t.area), (std::set<std::string>{"files.dat", "GOOD.TXT"}));
    EXPECT_EQ(read_bytes(t.catalogue()),
              header_bytes(2) + old_entry_bytes() +
                  entry_bytes({"GOOD.TXT", 7, "GOOD.TXT: siehe Beschreibung !", "Sysop", "fine"}));

    // A list or a catalogue that is no plain file ends the run before anything is copied.
    const bytes catalogue = read_bytes(t.catalogue());
    fs::rename(t.src / "files.bbs", t.src / "list.txt");
    fs::create_symlink("/dev/zero", t.src / "files.bbs");
    r = listimport(t);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(has(r.out, t.src.string() + "\\files.bbs ist keine gewöhnliche Datei !\n")) << r.out;
    r = run_import("textimport", {t.src.string(), "FIFO.ZIP", t.area.string(), "Sysop"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(has(r.out, t.src.string() + "\\FIFO.ZIP ist keine gewöhnliche Datei !\n")) << r.out;
    fs::rename(t.catalogue(), t.area / "saved.dat");
    ASSERT_EQ(::mkfifo(t.catalogue().c_str(), 0644), 0);
    r = run_import("textimport", {t.src.string(), "list.txt", t.area.string(), "Sysop"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(has(r.out, t.area.string() + "\\files.dat ist keine gewöhnliche Datei !\n")) << r.out;
    EXPECT_EQ(read_bytes(t.area / "saved.dat"), catalogue);
}

TEST(runs, an_endless_list_line_is_passed_over_as_it_is_read) {
    tree t;
    t.file("GOOD.TXT", 7);
    // 512 MB without a line end (a sparse file, so it costs no disk), then one good line.
    { std::ofstream list(t.src / "files.bbs"); }
    fs::resize_file(t.src / "files.bbs", std::uintmax_t{512} << 20);
    {
        std::ofstream list(t.src / "files.bbs", std::ios::app | std::ios::binary);
        list << "\r\nGOOD.TXT fine\r\n";
    }
    child c("listimport", {}, settings);
    c.write_input(answers(t.src, t.area));
    c.close_input();
    EXPECT_EQ(c.finish(), 1) << c.output();
    EXPECT_TRUE(has(c.output(), " enthält Steuerzeichen, Datei wird übersprungen !\n")) << c.output();
    EXPECT_TRUE(has(c.output(), "Insgesamt wurden 1 Dateien ( 0 KB ) erfolgreich importiert !\n")) << c.output();
    // Holding the line would take the whole 512 MB.
    EXPECT_LT(c.max_rss_kb(), 200 * 1024);
}

TEST(runs, help_and_version_do_no_work) {
    test_support::temp_dir d;
    fs::create_directory(d / "mail");
    write_text(d / "mail" / "users.bak", std::string(28159, 'o'));
    write_text(d / "mail" / "users.dat", std::string(945, 'n'));
    write_text(d / "users.dat", std::string(945, 'u'));
    auto snapshot = [&] {
        std::map<std::string, std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(d.path()))
            if (e.is_regular_file()) all[e.path().string()] = read_text(e.path());
        return all;
    };
    const auto before = snapshot();
    for (const char* program : {"listimport", "textimport", "acctmig", "userexport"}) {
        for (const char* option : {"--help", "--version"}) {
            auto r = test_support::run_program(test_support::bin_path(program), {option}, "answer\nanswer\n",
                                               {{"ORBIT_DRIVE_F", d.str()}}, d.path());
            EXPECT_EQ(r.exit_code, 0) << program << option;
            if (std::string(option) == "--help")
                EXPECT_TRUE(r.out.starts_with(std::string("Aufruf: ") + program)) << program << r.out;
            else EXPECT_TRUE(r.out.starts_with(program)) << program << r.out;
            EXPECT_FALSE(has(r.out, "Quellverzeichnis: ")) << program << r.out;
        }
    }
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
