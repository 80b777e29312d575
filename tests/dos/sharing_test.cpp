// Every pair of opens of the DOS sharing table, across two processes and within one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/dos/dos.hpp"
#include "tests/dos/holder.hpp"
#include "tests/dos/sharing_table.hpp"
#include "tests/support/test_support.hpp"

namespace {

using sharing_table::describe;
using sharing_table::pair_row;

std::vector<pair_row> table() { return sharing_table::read(std::string(ORBIT_FIXTURES) + "/dos/dos_sharing.csv"); }

unsigned mode_of(const std::string& access, const std::string& share) { return sharing_table::mode_of(access, share); }

// The table itself: every pair of the 15 open modes exactly once, and the rules DOS SHARE
// follows, so a damaged fixture cannot pass for the truth.
TEST(dos_sharing, table_holds_every_pair_once_by_the_rules_of_share) {
    const std::vector<std::string> accesses = {"r", "w", "rw"};
    const std::vector<std::string> shares = {"compat", "deny_all", "deny_write", "deny_read", "deny_none"};
    auto rows = table();
    EXPECT_EQ(rows.size(), 225u);
    std::map<std::string, int> seen;
    // What a sharing mode denies to others: r, w or both.
    auto denies = [](const std::string& share, const std::string& access) {
        bool reads = access != "w", writes = access != "r";
        if (share == "deny_all") return true;
        if (share == "deny_write") return writes;
        if (share == "deny_read") return reads;
        return false;
    };
    for (const pair_row& r : rows) {
        std::string what = describe(r, false);
        ++seen[r.first_access + "/" + r.first_share + "/" + r.second_access + "/" + r.second_share];
        ASSERT_TRUE(std::count(accesses.begin(), accesses.end(), r.first_access) &&
                    std::count(accesses.begin(), accesses.end(), r.second_access))
            << what;
        ASSERT_TRUE(std::count(shares.begin(), shares.end(), r.first_share) &&
                    std::count(shares.begin(), shares.end(), r.second_share))
            << what;
        const bool c1 = r.first_share == "compat", c2 = r.second_share == "compat";
        EXPECT_EQ(r.code == "-", r.allowed == "yes") << what;
        if (c1 && c2) {
            EXPECT_EQ(r.allowed, "yes") << what;
        } else if (c1 != c2) {
            // Compatibility mode and sharing modes exclude each other, except that two readers
            // meet where the file is read-only and the sharing one lets others read.
            const std::string& other_share = c1 ? r.second_share : r.first_share;
            bool readers = r.first_access == "r" && r.second_access == "r" &&
                           (other_share == "deny_write" || other_share == "deny_none");
            EXPECT_EQ(r.allowed, readers ? "if_readonly" : "no") << what;
            // The critical-error handler is asked first where the compatibility open comes second.
            EXPECT_EQ(r.code, c2 ? "INT24h_then_05h" : "05h") << what;
        } else {
            bool ok = !denies(r.first_share, r.second_access) && !denies(r.second_share, r.first_access);
            EXPECT_EQ(r.allowed, ok ? "yes" : "no") << what;
            if (!ok) {
                EXPECT_EQ(r.code, "05h") << what;
            }
        }
    }
    EXPECT_EQ(seen.size(), 225u);
    for (const auto& [pair, n] : seen) EXPECT_EQ(n, 1) << pair;
}

// The first open is held by another process; the second comes from this one. A read-only file
// is tried too where both opens only read, since that is where "if_readonly" pairs differ.
TEST(dos_sharing, every_pair_across_two_processes) {
    test_support::temp_dir dir;
    for (const pair_row& r : table()) {
        for (bool ro : {false, true}) {
            if (ro && !sharing_table::tried_read_only(r)) continue;
            std::string path = dir.str() + "/shared.dat";
            ::chmod(path.c_str(), 0644);
            test_support::write_text(path, "data");
            if (ro) ::chmod(path.c_str(), 0444);
            holder first(path, mode_of(r.first_access, r.first_share));
            ASSERT_EQ(first.result(), 0) << describe(r, ro);
            dos::handle h = 0;
            dos::status s = dos::open(path, static_cast<std::uint8_t>(mode_of(r.second_access, r.second_share)), h);
            bool expect_ok = sharing_table::second_allowed(r, ro);
            if (expect_ok) {
                EXPECT_EQ(s.error, dos::ok) << describe(r, ro);
                dos::close(h);
            } else {
                EXPECT_EQ(s.error, dos::access_denied) << describe(r, ro);
                EXPECT_TRUE(s.held) << describe(r, ro);
            }
            first.release();
            // Once the holder is gone, the second open always succeeds.
            s = dos::open(path, static_cast<std::uint8_t>(mode_of(r.second_access, r.second_share)), h);
            EXPECT_EQ(s.error, dos::ok) << describe(r, ro) << " after release";
            dos::close(h);
        }
    }
}

TEST(dos_sharing, every_pair_between_handles_of_one_process) {
    test_support::temp_dir dir;
    std::string path = dir.str() + "/shared.dat";
    test_support::write_text(path, "data");
    for (const pair_row& r : table()) {
        dos::handle a = 0, b = 0;
        ASSERT_TRUE(dos::open(path, static_cast<std::uint8_t>(mode_of(r.first_access, r.first_share)), a).good());
        dos::status s = dos::open(path, static_cast<std::uint8_t>(mode_of(r.second_access, r.second_share)), b);
        EXPECT_EQ(s.good(), r.allowed == "yes") << describe(r, false);
        if (s.good()) dos::close(b);
        dos::close(a);
    }
}

TEST(dos_sharing, create_never_cuts_a_held_file) {
    test_support::temp_dir dir;
    std::string path = dir.str() + "/held.dat";
    test_support::write_text(path, "precious");
    holder first(path, 0x12);
    ASSERT_EQ(first.result(), 0);
    dos::handle h = 0;
    dos::status s = dos::create(path, 0, h);
    EXPECT_EQ(s.error, dos::access_denied);
    EXPECT_TRUE(s.held);
    EXPECT_EQ(test_support::read_text(path), "precious");
}

// DOS refuses to delete or rename a file that any opener has: a compatibility-mode opener, one
// that reads a read-only file (which counts as "read, deny write") and a deny-none opener alike.
TEST(dos_sharing, delete_and_rename_of_an_open_file_are_refused) {
    struct holder_case {
        unsigned mode;
        bool read_only;
        const char* what;
    } holders[] = {
        {0x40, false, "deny none"},
        {0x00, false, "compatibility, read"},
        {0x02, false, "compatibility, read/write"},
        {0x00, true, "compatibility, read of a read-only file"},
    };
    for (const holder_case& c : holders) {
        for (bool deleting : {true, false}) {
            test_support::temp_dir dir;
            std::string path = dir.str() + "/open.dat", moved = dir.str() + "/moved.dat";
            test_support::write_text(path, "x");
            if (c.read_only) ::chmod(path.c_str(), 0444);
            holder first(path, c.mode);
            ASSERT_EQ(first.result(), 0) << c.what;
            dos::status s = deleting ? dos::remove(path) : dos::rename(path, moved);
            EXPECT_EQ(s.error, dos::access_denied) << c.what << (deleting ? ": delete" : ": rename");
            EXPECT_TRUE(std::filesystem::exists(path)) << c.what;
            EXPECT_FALSE(std::filesystem::exists(moved)) << c.what;
            first.release();
            // Closed, it may go (a read-only file is still not deleted: its attribute says so).
            if (deleting) {
                EXPECT_EQ(dos::remove(path).good(), !c.read_only) << c.what;
            } else {
                EXPECT_TRUE(dos::rename(path, moved).good()) << c.what;
            }
        }
    }
}

// A program of its own that holds the sharing bytes with an exclusive lock (a waiter does so
// for a moment) keeps our opens out: it is a held file, not a file system without locks.
TEST(dos_sharing, an_exclusive_lock_on_the_bytes_is_a_held_file) {
    test_support::temp_dir dir;
    std::string path = dir.str() + "/locked.dat";
    test_support::write_text(path, "data");
    holder other(path, 0, "wrlock");
    ASSERT_EQ(other.result(), 0);
    for (unsigned mode : {0x12u, 0x40u, 0x00u, 0x20u}) {
        dos::handle h = 0;
        dos::status s = dos::open(path, static_cast<std::uint8_t>(mode), h);
        EXPECT_EQ(s.error, dos::access_denied) << std::hex << mode;
        EXPECT_TRUE(s.held) << std::hex << mode;
        if (s.good()) dos::close(h);
    }
    other.release();
    dos::handle h = 0;
    EXPECT_TRUE(dos::open(path, 0x12, h).good());
    dos::close(h);
}

// The same file under a second name, held by this very process: waiting would never end, so
// the open fails at once instead, and a create does not cut the file.
TEST(dos_sharing, a_file_this_process_holds_is_not_waited_for) {
    test_support::temp_dir dir;
    std::string path = dir.str() + "/mails.msg", link = dir.str() + "/info.dat";
    test_support::write_text(path, "messages");
    std::filesystem::create_symlink(path, link);
    dos::handle held = 0, h = 0;
    ASSERT_TRUE(dos::open(path, 0x12, held).good());
    dos::status s = dos::open(link, 0x12, h);
    EXPECT_EQ(s.error, dos::access_denied);
    EXPECT_FALSE(s.held);
    s = dos::create(link, 0, h);
    EXPECT_EQ(s.error, dos::access_denied);
    EXPECT_FALSE(s.held);
    EXPECT_EQ(test_support::read_text(path), "messages");
    dos::close(held);
    EXPECT_TRUE(dos::open(link, 0x12, h).good());
    dos::close(h);
}

// Pipes, devices and directories are no data files: refused at once, never blocking the open.
TEST(dos_sharing, only_regular_files_open) {
    test_support::temp_dir dir;
    std::string fifo = dir.str() + "/info.dat", zero = dir.str() + "/zero.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/zero", zero);
    for (const std::string& path : {fifo, zero, dir.str()}) {
        for (unsigned mode : {0x12u, 0x10u, 0x00u}) {
            dos::handle h = 0;
            dos::status s = dos::open(path, static_cast<std::uint8_t>(mode), h);
            EXPECT_EQ(s.error, dos::access_denied) << path << " " << std::hex << mode;
            EXPECT_FALSE(s.held) << path;
            if (s.good()) dos::close(h);
        }
        dos::handle h = 0;
        EXPECT_FALSE(dos::create(path, 0, h).good()) << path;
    }
    EXPECT_EQ(dos::kind_of(fifo), dos::file_kind::other);
    EXPECT_EQ(dos::kind_of(dir.str()), dos::file_kind::directory);
}

}  // namespace
