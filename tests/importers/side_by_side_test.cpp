// Two imports into one catalogue at once, each putting file after file into the area while the
// other does: every listed file is registered once per run, and a name that another process
// gave a file meanwhile, in any case, is claimed rather than doubled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "tests/dos/holder.hpp"
#include "tests/support/child.hpp"
#include "tests/importers/entry_bytes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace import_test;
using namespace std::chrono_literals;
using test_support::read_bytes;
using test_support::write_text;

const std::map<std::string, std::string> settings{{"ORBIT_CLOCK", "1996-03-24 10:30:00"}, {"NO_COLOR", "1"}};

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::multiset<std::string> entry_names(const bytes& catalogue) {
    std::multiset<std::string> names;
    for (std::size_t at = 107; at + 345 <= catalogue.size(); at += 345)
        names.insert(std::string(reinterpret_cast<const char*>(&catalogue[at + 1]), catalogue[at]));
    return names;
}

std::string answers(const fs::path& src, const fs::path& area) {
    return src.string() + "\n" + area.string() + "\nSysop\n";
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// On a local disk each run follows the other's names through the kernel's reports; on a
// network mount (which the preloaded library makes of every file system) the directory's
// change time tells when the names are read again. Both ways give the same outcome.
void two_runs_side_by_side(const std::map<std::string, std::string>& env) {
    tree t;
    constexpr int per_run = 400;
    const fs::path first = t.root / "first", second = t.root / "second";
    fs::create_directory(first);
    fs::create_directory(second);
    // Registered by hand in lower case before either run: both claim it under its own name.
    write_text(t.area / "shared.zip", "the sysop's");
    std::multiset<std::string> expected{
        std::string(reinterpret_cast<const char*>(&old_entry_bytes()[1]), old_entry_bytes()[0])};
    std::set<std::string> in_area{"files.dat", "shared.zip", "COMMON.ZIP", "late.zip"};
    // The first run lists COMMON.ZIP and SHARED.ZIP first, the second at its end, behind
    // LATE.ZIP, whose source the test holds until the first run is done and a late.zip has
    // appeared in the area: by then the second run has long read the area's names.
    std::string first_list = "COMMON.ZIP from the first\r\nSHARED.ZIP from the first\r\n", second_list;
    write_text(first / "COMMON.ZIP", "common, first");
    write_text(first / "SHARED.ZIP", "shared, first");
    for (int i = 0; i < per_run; ++i) {
        for (const auto& [dir, letter, list] :
             {std::tuple{&first, "A", &first_list}, std::tuple{&second, "B", &second_list}}) {
            const std::string name = std::string(letter) + std::to_string(10000 + i) + ".ZIP";
            write_text(*dir / name, name);
            *list += name + " number " + std::to_string(i) + "\r\n";
            expected.insert(name);
            in_area.insert(name);
        }
    }
    second_list += "LATE.ZIP held\r\nCOMMON.ZIP from the second\r\nSHARED.ZIP from the second\r\n";
    write_text(second / "LATE.ZIP", "late, second");
    write_text(second / "COMMON.ZIP", "common, second");
    write_text(second / "SHARED.ZIP", "shared, second");
    write_text(first / "files.bbs", first_list);
    write_text(second / "files.bbs", second_list);
    expected.insert({"COMMON.ZIP", "COMMON.ZIP", "SHARED.ZIP", "SHARED.ZIP", "LATE.ZIP"});

    holder late((second / "LATE.ZIP").string(), 0x12);  // read/write, deny all
    ASSERT_EQ(late.result(), 0);
    test_support::child a("listimport", {}, env);
    test_support::child b("listimport", {}, env);
    a.write_input(answers(first, t.area));
    a.close_input();
    b.write_input(answers(second, t.area));
    b.close_input();
    // Both outputs are read meanwhile: a run whose screen is not read stops in its next write,
    // perhaps holding the catalogue that the other waits for.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!has(b.output(), "Suche Datei...LATE.ZIP") && std::chrono::steady_clock::now() < deadline) {
        a.read_until("\n\n\n\n", 20ms);
        b.read_until("Suche Datei...LATE.ZIP", 20ms);
    }
    ASSERT_TRUE(has(b.output(), "Suche Datei...LATE.ZIP")) << b.output() << a.output();
    EXPECT_EQ(a.finish(), 0) << a.output();
    EXPECT_TRUE(has(a.output(), "Insgesamt wurden 402 Dateien")) << a.output();
    write_text(t.area / "late.zip", "made meanwhile");
    late.release();
    EXPECT_EQ(b.finish(), 0) << b.output();
    EXPECT_TRUE(has(b.output(), "Insgesamt wurden 403 Dateien")) << b.output();

    const bytes catalogue = read_bytes(t.catalogue());
    ASSERT_EQ(catalogue.size(), 107 + 345 * expected.size());
    EXPECT_EQ(catalogue[0] | catalogue[1] << 8, static_cast<int>(expected.size()));
    EXPECT_EQ(entry_names(catalogue), expected);
    EXPECT_EQ(names_in(t.area), in_area);
    EXPECT_EQ(test_support::read_text(t.area / "late.zip"), "late, second");
    EXPECT_EQ(test_support::read_text(t.area / "COMMON.ZIP"), "common, second");
    EXPECT_EQ(test_support::read_text(t.area / "shared.zip"), "shared, second");
    EXPECT_EQ(test_support::read_text(t.area / "A10007.ZIP"), "A10007.ZIP");
    EXPECT_EQ(test_support::read_text(t.area / "B10399.ZIP"), "B10399.ZIP");
}

TEST(side_by_side, two_imports_register_every_file_once_and_claim_names_made_meanwhile) {
    two_runs_side_by_side(settings);
}

TEST(side_by_side, on_a_network_mount_the_same_holds) {
    auto network = settings;
    network["LD_PRELOAD"] = FS_LACKS;
    network["ORBIT_TEST_LACKS"] = "localdisk";
    test_support::allow_preload(network);
    two_runs_side_by_side(network);
}

}  // namespace
