// The box checker's parts: what it reports, where it looks, and the check of each kind of file.
//
// Every finding is one line: the file, the record or offset, what is wrong, and what --repair
// does about it or that it needs the sysop. Repairs are only those with one right answer:
//
//   file           repair                                   how it is written
//   files.dat      the count set to the entries it holds    replaced whole (beside, renamed)
//   mails.idx      rebuilt as the indexer writes it         replaced whole by the indexer
//   ch_swap.krl    a dead copy's records marked as left     in place, one whole record a write
//   the board      a stale slot claim freed                 in place, the slot's type alone
//
// Everything else is reported and left as it is; nothing is ever deleted. Files are opened with
// the sharing modes of the tools that use them, so a file in use is waited for (the message
// base, a catalogue being appended to) or looked at beside its users (the chat's swap file, the
// user files), as those tools do.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace boxcheck {

// Settings of the run, from the command line.
struct options {
    bool repair = false;
    bool quiet = false;
};
inline options opts;

// --- what the run tells (report.cpp) -----------------------------------------------------------

enum class fix { repairable, sysop };

// One finding: `where` may be empty (the file as a whole); `action` says what --repair does
// (for a repairable one) or, for one that needs the sysop, may name a way out.
void finding(const std::string& file, const std::string& where, std::string_view what_utf8, fix f,
             std::string_view action_utf8 = {});
// A repair done: what changed, and how many of the file's repairable findings it mends.
void repaired(const std::string& file, std::string_view what_utf8, int mends);
// A repair that could not be done: its findings stay.
void repair_failed(const std::string& file, std::string_view why_utf8);
// A file looked at; a line telling what is checked, unless quiet.
void checking(const std::string& file);
// A line that is no finding (something not looked at, and why), unless quiet.
void note(const std::string& file, std::string_view what_utf8);
// The summary line; answers the exit code.
int summary();

// Text helpers: UTF-8 literals into the code page of the screen, numbers.
std::string u(std::string_view utf8);
std::string num(long long v);
// "1 Satz", "2 Sätze": the number and the word that goes with it (UTF-8).
std::string counted(long long n, std::string_view one, std::string_view many);
// A name in the code page of the files, as UTF-8 for the text of a finding.
std::string utf8(std::string_view cp437_text);

// --- where the run looks (walk.cpp) --------------------------------------------------------------

// The entries of one directory, by their names in upper case.
struct directory {
    std::string path;                                     // DOS path without a trailing separator
    std::set<std::string> files;                          // regular files, not hidden: names as found
    std::map<std::string, std::string> by_upper;          // the same, by their names in upper case
    std::map<std::string, std::uint32_t> sizes;           // their sizes, by their names as found
    std::string file(std::string_view upper_name) const;  // the entry's real name, or empty
    std::string join(std::string_view name) const { return path + "/" + std::string(name); }
};

int run(int argc, char** argv);

// --- the checks -----------------------------------------------------------------------------------

// Each answers whether it found something of its kind in the directory.
bool check_message_base(const directory& d);  // msgbase_check.cpp
bool check_file_area(const directory& d);     // area_check.cpp
bool check_user_files(const directory& d);    // users_check.cpp
bool check_swap_file(const directory& d);     // chat_check.cpp
bool check_board(const directory& d);         // board_check.cpp

// The names the suite's own data files have; none of them counts as a file of an area.
bool is_box_data_name(std::string_view upper_name);

std::string upper(std::string_view s);

}  // namespace boxcheck
