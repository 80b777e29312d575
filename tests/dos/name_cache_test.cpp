// The name an import finds for its target while other processes change the directory: every
// change made before the lookup counts, whatever happened in between, and names still fold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dos/dos.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::temp_dir;

// Runs a shell script in dir as a process of its own, as another run's changes come.
void elsewhere(const temp_dir& dir, const std::string& script) {
    const auto r = test_support::run_program("/bin/sh", {"-c", "cd \"$0\" && " + script, dir.str()}, "");
    ASSERT_EQ(r.exit_code, 0) << script << "\n" << r.out << r.err;
}

// A lookup after another process has changed the directory: from then on the lookups follow
// that directory's changes one by one, which the tests below are about.
void look_after_a_change(const temp_dir& root, const std::string& in, const std::string& at) {
    elsewhere(root, "echo x > '" + in + "/other.zip'");
    ASSERT_EQ(dos::existing_name(at, "OTHER.ZIP"), "other.zip");
}

TEST(dos_name_cache, changes_by_another_process_are_seen_at_the_next_lookup) {
    temp_dir dir;
    const std::string at = dir.str() + "/";
    test_support::write_text(dir / "FIRST.ZIP", "x");
    // The directory is read once here; everything below changes it afterwards.
    ASSERT_EQ(dos::existing_name(at, "first.zip"), "FIRST.ZIP");
    struct {
        const char* script;  // what another process does
        const char* asked;   // the name looked up afterwards (code page 437)
        const char* answer;  // what is found, or "" for nothing
    } cases[] = {
        {"echo x > new.zip", "NEW.ZIP", "new.zip"},
        {"echo x > 'ärger.zip'", "\x8eRGER.ZIP", "\x84rger.zip"},  // ÄRGER.ZIP finds ärger.zip
        {"rm new.zip", "NEW.ZIP", ""},
        {"mv FIRST.ZIP moved.zip", "FIRST.ZIP", ""},
        {"true", "MOVED.ZIP", "moved.zip"},
        {"mkdir -p ../beside && echo x > ../beside/IN.ZIP && mv ../beside/IN.ZIP in.zip", "IN.ZIP", "in.zip"},
        {"mv in.zip ../beside/", "IN.ZIP", ""},
        // The name as it stands answers before one that differs only in case.
        {"echo x > Mixed.zip && echo x > MIXED.ZIP", "MIXED.ZIP", "MIXED.ZIP"},
        {"true", "Mixed.zip", "Mixed.zip"},
        {"rm MIXED.ZIP", "MIXED.ZIP", "Mixed.zip"},
        {"rm Mixed.zip", "mixed.zip", ""},
        // The first met of two goes: the other one answers.
        {"echo x > Twice.zip && echo x > TWICE.ZIP && rm Twice.zip", "twice.zip", "TWICE.ZIP"},
        {"echo x > Twice.zip && rm TWICE.ZIP", "TWICE.ZIP", "Twice.zip"},
    };
    for (const auto& c : cases) {
        elsewhere(dir, c.script);
        EXPECT_EQ(dos::existing_name(at, c.asked), c.answer) << c.script;
    }
}

// A directory that is renamed away and replaced by another under its name: the lookup answers
// from the new one.
TEST(dos_name_cache, a_directory_replaced_under_its_name_is_read_again) {
    temp_dir root;
    fs::create_directory(root / "area");
    test_support::write_text(root / "area" / "OLD.ZIP", "x");
    const std::string at = (root / "area").string() + "/";
    ASSERT_EQ(dos::existing_name(at, "OLD.ZIP"), "OLD.ZIP");
    look_after_a_change(root, "area", at);
    elsewhere(root, "mv area gone && mkdir area && echo x > area/fresh.zip");
    EXPECT_EQ(dos::existing_name(at, "OLD.ZIP"), "");
    EXPECT_EQ(dos::existing_name(at, "FRESH.ZIP"), "fresh.zip");
    look_after_a_change(root, "area", at);
    elsewhere(root, "rm -r area && mkdir area && echo x > area/Third.zip");
    EXPECT_EQ(dos::existing_name(at, "FRESH.ZIP"), "");
    EXPECT_EQ(dos::existing_name(at, "THIRD.ZIP"), "Third.zip");
}

// The directory stays where it is, but the one above it is renamed and another put in its
// place: the path names a new directory now.
TEST(dos_name_cache, a_directory_whose_parent_is_replaced_is_read_again) {
    temp_dir root;
    fs::create_directories(root / "files" / "area");
    test_support::write_text(root / "files" / "area" / "OLD.ZIP", "x");
    const std::string at = (root / "files" / "area").string() + "/";
    ASSERT_EQ(dos::existing_name(at, "OLD.ZIP"), "OLD.ZIP");
    look_after_a_change(root, "files/area", at);
    elsewhere(root, "mv files gone && mkdir -p files/area && echo x > files/area/New.zip");
    EXPECT_EQ(dos::existing_name(at, "OLD.ZIP"), "");
    EXPECT_EQ(dos::existing_name(at, "NEW.ZIP"), "New.zip");
}

// More changes between two lookups than the kernel keeps a record of: the lookup still knows
// every one of them.
TEST(dos_name_cache, more_changes_than_are_recorded_between_two_lookups) {
    temp_dir dir;
    const std::string at = dir.str() + "/";
    long recorded = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> recorded;
    if (recorded > 200000) GTEST_SKIP() << "the kernel records " << recorded << " changes; too many to exceed here";
    ASSERT_EQ(dos::existing_name(at, "NONE.ZIP"), "");
    look_after_a_change(dir, ".", at);
    const long n = recorded + 500;
    elsewhere(dir, "i=0; while [ $i -lt " + std::to_string(n) + " ]; do : > f$i.zip; i=$((i+1)); done; rm f7.zip");
    EXPECT_EQ(dos::existing_name(at, "F" + std::to_string(n - 1) + ".ZIP"), "f" + std::to_string(n - 1) + ".zip");
    EXPECT_EQ(dos::existing_name(at, "F0.ZIP"), "f0.zip");
    EXPECT_EQ(dos::existing_name(at, "F7.ZIP"), "");
}

// A name this process has just given a new file is known at once, and so is one that another
// process has given in another case meanwhile.
TEST(dos_name_cache, a_new_file_of_ours_and_another_processs_are_both_known) {
    temp_dir dir;
    const std::string at = dir.str() + "/";
    ASSERT_EQ(dos::existing_name(at, "OURS.ZIP"), "");
    dos::unnamed_file f;
    ASSERT_TRUE(dos::create_unnamed(at, f).good());
    elsewhere(dir, "echo x > theirs.zip");
    ASSERT_TRUE(dos::publish_new(f, at, "OURS.ZIP").good());
    EXPECT_EQ(dos::existing_name(at, "ours.zip"), "OURS.ZIP");
    EXPECT_EQ(dos::existing_name(at, "THEIRS.ZIP"), "theirs.zip");
}

}  // namespace
