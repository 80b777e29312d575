// Every pair of opens of the DOS sharing table, across two processes and within one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/dos/dos.hpp"
#include "tests/dos/holder.hpp"
#include "tests/support/test_support.hpp"

namespace {

struct pair_row {
    std::string first_access, first_share, second_access, second_share, allowed, code;
};

std::vector<pair_row> table() {
    std::ifstream in(std::string(ORBIT_FIXTURES) + "/dos/dos_sharing.csv");
    std::vector<pair_row> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        pair_row r;
        std::getline(ss, r.first_access, ',');
        std::getline(ss, r.first_share, ',');
        std::getline(ss, r.second_access, ',');
        std::getline(ss, r.second_share, ',');
        std::getline(ss, r.allowed, ',');
        std::getline(ss, r.code, ',');
        rows.push_back(r);
    }
    return rows;
}

unsigned mode_of(const std::string& access, const std::string& share) {
    unsigned a = access == "r" ? 0 : access == "w" ? 1 : 2;
    unsigned s = share == "compat" ? 0x00 : share == "deny_all" ? 0x10 : share == "deny_write" ? 0x20
               : share == "deny_read" ? 0x30 : 0x40;
    return a | s;
}

std::string describe(const pair_row& r, bool ro) {
    return r.first_access + "/" + r.first_share + " then " + r.second_access + "/" + r.second_share +
           (ro ? " (read-only file)" : "");
}

TEST(DosSharing, TableHasEveryPair) { EXPECT_EQ(table().size(), 225u); }

// The first open is held by another process; the second comes from this one. A read-only file
// is tried too where both opens only read, since that is where "if_readonly" pairs differ.
TEST(DosSharing, EveryPairAcrossTwoProcesses) {
    testing_support::temp_dir dir;
    for (const pair_row& r : table()) {
        for (bool ro : {false, true}) {
            if (ro && (r.first_access != "r" || r.second_access != "r")) continue;
            std::string path = dir.str() + "/shared.dat";
            ::chmod(path.c_str(), 0644);
            testing_support::write_text(path, "data");
            if (ro) ::chmod(path.c_str(), 0444);
            holder first(path, mode_of(r.first_access, r.first_share));
            ASSERT_EQ(first.result(), 0) << describe(r, ro);
            dos::handle h = 0;
            dos::status s = dos::open(path, static_cast<std::uint8_t>(mode_of(r.second_access, r.second_share)), h);
            bool expect_ok = r.allowed == "yes" || (r.allowed == "if_readonly" && ro);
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

TEST(DosSharing, EveryPairBetweenHandlesOfOneProcess) {
    testing_support::temp_dir dir;
    std::string path = dir.str() + "/shared.dat";
    testing_support::write_text(path, "data");
    for (const pair_row& r : table()) {
        dos::handle a = 0, b = 0;
        ASSERT_TRUE(dos::open(path, static_cast<std::uint8_t>(mode_of(r.first_access, r.first_share)), a).good());
        dos::status s = dos::open(path, static_cast<std::uint8_t>(mode_of(r.second_access, r.second_share)), b);
        EXPECT_EQ(s.good(), r.allowed == "yes") << describe(r, false);
        if (s.good()) dos::close(b);
        dos::close(a);
    }
}

TEST(DosSharing, CreateNeverCutsAHeldFile) {
    testing_support::temp_dir dir;
    std::string path = dir.str() + "/held.dat";
    testing_support::write_text(path, "precious");
    holder first(path, 0x12);
    ASSERT_EQ(first.result(), 0);
    dos::handle h = 0;
    dos::status s = dos::create(path, 0, h);
    EXPECT_EQ(s.error, dos::access_denied);
    EXPECT_TRUE(s.held);
    EXPECT_EQ(testing_support::read_text(path), "precious");
}

TEST(DosSharing, DeleteOfAnOpenFileIsRefused) {
    testing_support::temp_dir dir;
    std::string path = dir.str() + "/open.dat";
    testing_support::write_text(path, "x");
    holder first(path, 0x40);
    ASSERT_EQ(first.result(), 0);
    EXPECT_EQ(dos::remove(path).error, dos::access_denied);
    first.release();
    EXPECT_TRUE(dos::remove(path).good());
}

}  // namespace
