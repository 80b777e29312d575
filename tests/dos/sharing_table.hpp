// The table of DOS sharing pairs (tests/fixtures/dos/dos_sharing.csv): every pair of a first
// and a second open, and whether the second is allowed. Read by the sharing tests and by the
// two-station probe, so that both check the one table the same way.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sharing_table {

struct pair_row {
    std::string first_access, first_share, second_access, second_share, allowed, code;
};

inline std::vector<pair_row> read(const std::string& csv) {
    std::ifstream in(csv);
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

// The DOS open mode (access in the low bits, sharing in bits 4 to 6) of a row's access and share.
inline std::uint8_t mode_of(const std::string& access, const std::string& share) {
    unsigned a = access == "r" ? 0 : access == "w" ? 1 : 2;
    unsigned s = share == "compat"     ? 0x00
               : share == "deny_all"   ? 0x10
               : share == "deny_write" ? 0x20
               : share == "deny_read"  ? 0x30
                                       : 0x40;
    return static_cast<std::uint8_t>(a | s);
}

inline std::string describe(const pair_row& r, bool read_only) {
    return r.first_access + "/" + r.first_share + " then " + r.second_access + "/" + r.second_share +
           (read_only ? " (read-only file)" : "");
}

// Whether a row is tried on a read-only file too: only where both opens only read, since that
// is where "if_readonly" pairs differ.
inline bool tried_read_only(const pair_row& r) { return r.first_access == "r" && r.second_access == "r"; }

// Whether the second open succeeds while the first is held.
inline bool second_allowed(const pair_row& r, bool read_only) {
    return r.allowed == "yes" || (r.allowed == "if_readonly" && read_only);
}

}  // namespace sharing_table
