// Files that another process holds with deny-all: the import waits, touching nothing, and goes
// on as soon as they are free; what it waits for is on the screen meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/dos/dos.hpp"
#include "tests/dos/holder.hpp"
#include "tests/support/child.hpp"
#include "tests/importers/entry_bytes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace import_test;
using namespace std::chrono_literals;
using test_support::read_bytes;

const std::map<std::string, std::string> settings{{"ORBIT_CLOCK", "1996-03-24 10:30:00"}, {"NO_COLOR", "1"}};

std::string answers(const tree& t) { return t.src.string() + "\n" + t.area.string() + "\nSysop\n"; }

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Releases the holder once the waiter has been seen waiting, and tells how long the waiter took
// to finish after that.
std::chrono::steady_clock::duration finish_after_release(holder& other, test_support::child& waiter, int& code) {
    const auto released = std::chrono::steady_clock::now();
    other.release();
    code = waiter.finish();
    return std::chrono::steady_clock::now() - released;
}

TEST(import_held, a_source_held_by_another_line_is_waited_for) {
    tree t;
    t.file("HELD.ZIP", 3000);
    test_support::write_text(t.src / "files.bbs", "HELD.ZIP busy\r\n");
    const bytes catalogue = read_bytes(t.catalogue());
    holder other((t.src / "HELD.ZIP").string(), 0x12);  // read/write, deny all
    ASSERT_EQ(other.result(), 0);

    test_support::child import("listimport", {}, settings);
    import.write_input(answers(t));
    import.close_input();
    // Well after it started, the import is still waiting and has touched nothing.
    ASSERT_TRUE(import.read_until("Suche Datei...HELD.ZIP", 20s)) << import.output();
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(import.running()) << import.output();
    EXPECT_EQ(names_in(t.area), (std::set<std::string>{"files.dat"}));
    EXPECT_EQ(read_bytes(t.catalogue()), catalogue);

    int code = -1;
    EXPECT_LT(finish_after_release(other, import, code), 10s);
    EXPECT_EQ(code, 0) << import.output();
    EXPECT_EQ(read_bytes(t.area / "HELD.ZIP"), read_bytes(t.src / "HELD.ZIP"));
    EXPECT_EQ(read_bytes(t.catalogue()),
              header_bytes(2) + old_entry_bytes() +
                  entry_bytes({"HELD.ZIP", 3000, "HELD.ZIP: siehe Beschreibung !", "Sysop", "busy"}));
}

// A re-import claims the registered file as a create would: while a line holds it, the import
// waits with the line naming the file on the screen (also through a pipe), and the old file is
// left as it is until the new one is complete.
TEST(import_held, a_held_registered_file_is_waited_for_with_its_line_on_the_screen) {
    tree t;
    t.file("BIG.ZIP", 3000);
    test_support::write_text(t.area / "BIG.ZIP", "registered");
    test_support::write_text(t.src / "files.bbs", "BIG.ZIP again\r\n");
    holder other((t.area / "BIG.ZIP").string(), 0x12);
    ASSERT_EQ(other.result(), 0);

    test_support::child import("listimport", {}, settings);
    import.write_input(answers(t));
    import.close_input();
    EXPECT_TRUE(import.read_until("Registriere und kopiere Datei...( 2 KB )\n", 20s)) << import.output();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(import.running()) << import.output();
    EXPECT_EQ(test_support::read_text(t.area / "BIG.ZIP"), "registered");
    EXPECT_EQ(names_in(t.area), (std::set<std::string>{"BIG.ZIP", "files.dat"}));

    int code = -1;
    EXPECT_LT(finish_after_release(other, import, code), 10s);
    EXPECT_EQ(code, 0) << import.output();
    EXPECT_EQ(read_bytes(t.area / "BIG.ZIP"), read_bytes(t.src / "BIG.ZIP"));
    EXPECT_EQ(names_in(t.area), (std::set<std::string>{"BIG.ZIP", "files.dat"}));
}

// Another program that updates the catalogue holds its update byte: the import waits before it
// reads the count or copies anything, says so, and goes on when the byte is free.
TEST(import_held, a_catalogue_update_of_another_run_is_waited_for) {
    tree t;
    t.file("NEXT.ZIP", 100);
    test_support::write_text(t.src / "files.bbs", "NEXT.ZIP next\r\n");
    const bytes catalogue = read_bytes(t.catalogue());
    dos::run_lock other;
    ASSERT_TRUE(dos::lock_for_update(t.catalogue().string(), other).good());

    test_support::child import("listimport", {}, settings);
    import.write_input(answers(t));
    import.close_input();
    EXPECT_TRUE(
        import.read_until("Warte auf einen anderen Lauf, der " + t.area.string() + "\\files.dat ergänzt...\n", 20s))
        << import.output();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(import.running()) << import.output();
    EXPECT_EQ(names_in(t.area), (std::set<std::string>{"files.dat"}));
    EXPECT_EQ(read_bytes(t.catalogue()), catalogue);

    dos::release_lock(other);
    EXPECT_EQ(import.finish(), 0) << import.output();
    EXPECT_EQ(read_bytes(t.catalogue()),
              header_bytes(2) + old_entry_bytes() +
                  entry_bytes({"NEXT.ZIP", 100, "NEXT.ZIP: siehe Beschreibung !", "Sysop", "next"}));
}

// A repair that replaces the catalogue whole (written beside, renamed into place) while the
// import waits for its update lock: the import has the old file open by then, and must append
// to the catalogue that has the name, not to the old one that has none any more.
TEST(import_held, a_catalogue_replaced_during_the_wait_gets_the_entry) {
    tree t;
    t.file("ONE.ZIP", 100);
    test_support::write_text(t.src / "files.bbs", "ONE.ZIP first\r\n");
    // The source is held, so the import stops between its look at the catalogue and the
    // update: the test takes the update lock meanwhile, as a repair run would.
    holder line((t.src / "ONE.ZIP").string(), 0x12);
    ASSERT_EQ(line.result(), 0);
    test_support::child import("listimport", {}, settings);
    import.write_input(answers(t));
    import.close_input();
    ASSERT_TRUE(import.read_until("Suche Datei...ONE.ZIP", 20s)) << import.output();
    dos::run_lock repair;
    ASSERT_TRUE(dos::lock_for_update(t.catalogue().string(), repair).good());
    line.release();
    ASSERT_TRUE(import.read_until("ergänzt...\n", 20s)) << import.output();

    // The repaired catalogue differs from the old one, so the test tells which one got the entry.
    const bytes repaired = header_bytes(2) + old_entry_bytes() + old_entry_bytes();
    test_support::write_bytes(t.area / "files.new", repaired);
    fs::rename(t.area / "files.new", t.catalogue());
    dos::release_lock(repair);

    EXPECT_EQ(import.finish(), 0) << import.output();
    EXPECT_EQ(read_bytes(t.catalogue()),
              header_bytes(3) + old_entry_bytes() + old_entry_bytes() +
                  entry_bytes({"ONE.ZIP", 100, "ONE.ZIP: siehe Beschreibung !", "Sysop", "first"}));
    EXPECT_EQ(read_bytes(t.area / "ONE.ZIP"), read_bytes(t.src / "ONE.ZIP"));
}

// Every DOS open mode, and whether it gets along with an open of the catalogue as the import
// makes it (read/write, compatibility mode): only other compatibility-mode opens do.
struct open_mode {
    std::uint8_t mode;
    bool beside_the_import;
};
const open_mode every_open_mode[] = {
    {0x00, true},  {0x01, true},  {0x02, true},  {0x10, false}, {0x11, false},
    {0x12, false}, {0x20, false}, {0x21, false}, {0x22, false}, {0x30, false},
    {0x31, false}, {0x32, false}, {0x40, false}, {0x41, false}, {0x42, false},
};

// What an open of the file in each mode meets right now: 0, or the code of the refusal (held).
std::string opens_of(const fs::path& file, bool expect_free) {
    std::string differing;
    for (const open_mode& m : every_open_mode) {
        dos::handle h = 0;
        const dos::status s = dos::open(file.string(), m.mode, h);
        if (s.good()) dos::close(h);
        const bool ok_expected = expect_free || m.beside_the_import;
        if (s.good() != ok_expected || (!s.good() && !s.held))
            differing += "mode " + std::to_string(m.mode) + ": " + std::to_string(s.error) + (s.held ? " held; " : "; ");
    }
    return differing;
}

// The import keeps the catalogue open for its run, but other lines see it as the mailbox's
// runtime had it: free between entries, as if it were closed, and open in compatibility mode
// while an entry is made, for every mode another line may open it with.
TEST(import_held, the_catalogue_is_free_between_entries_and_held_while_one_is_made) {
    tree t;
    t.file("FIRST.ZIP", 500);
    t.file("SECOND.ZIP", 700);
    t.file("THIRD.ZIP", 3000);
    test_support::write_text(t.area / "THIRD.ZIP", "registered");
    test_support::write_text(t.src / "files.bbs", "FIRST.ZIP one\r\nSECOND.ZIP two\r\nTHIRD.ZIP three\r\n");
    holder source((t.src / "SECOND.ZIP").string(), 0x12);
    ASSERT_EQ(source.result(), 0);
    holder target((t.area / "THIRD.ZIP").string(), 0x12);
    ASSERT_EQ(target.result(), 0);

    test_support::child import("listimport", {}, settings);
    import.write_input(answers(t));
    import.close_input();
    // Between the first entry and the second, whose source is held: the catalogue is free.
    ASSERT_TRUE(import.read_until("Suche Datei...SECOND.ZIP", 20s)) << import.output();
    EXPECT_TRUE(import.running());
    EXPECT_EQ(opens_of(t.catalogue(), true), "");
    EXPECT_EQ(read_bytes(t.catalogue()).size(), 107u + 2 * 345);

    // The third entry waits for its registered file, with the catalogue claimed for it; the
    // line that names its size comes to the screen as that wait begins.
    source.release();
    ASSERT_TRUE(import.read_until("Registriere und kopiere Datei...( 2 KB )\n", 20s)) << import.output();
    EXPECT_EQ(opens_of(t.catalogue(), false), "");
    EXPECT_EQ(read_bytes(t.catalogue()).size(), 107u + 3 * 345);
    EXPECT_TRUE(import.running());

    target.release();
    EXPECT_EQ(import.finish(), 0) << import.output();
    EXPECT_EQ(read_bytes(t.catalogue()).size(), 107u + 4 * 345);
    EXPECT_EQ(read_bytes(t.area / "THIRD.ZIP"), read_bytes(t.src / "THIRD.ZIP"));
    EXPECT_EQ(opens_of(t.catalogue(), true), "");
}

}  // namespace
