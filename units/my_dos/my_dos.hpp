// The shared file layer: share-aware file access, the line reader, numbers, day and second counts.
//
// The programs link one unit in several versions; the differences are settings of this unit:
//
//   version     mode constants                         at start                 jump  str2int
//   hdrtab      m_r 10h, m_w 11h, m_both 12h, m_share  nothing                   -     -
//   importer    the same                               nothing                   -     -
//   splitchat   the same                               registry cleared          yes   yes
//   nodebridge  m_r 00h, m_w 01h, m_both 02h and       SHARE checked (exit 100), yes   -
//               s_nothing 10h, s_r 20h, s_w 30h,       registry cleared
//               s_both 40h ORed in from file_share
//
// Every failure is reported through `io` (0 = success, else the DOS error code) and a result of
// -1, false or a short count; the unit writes nothing to the screen except the SHARE message.
// A file that another line holds in a conflicting mode is waited for without limit, asleep until
// that line lets go (dos::retry_while_held); an error that waiting cannot clear ends the call
// with `io` set, and so does a file this program holds itself in a conflicting way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/fields.hpp"
#include "formats/info.hpp"

namespace my_dos {

enum class version { hdrtab, importer, splitchat, nodebridge };

// The file record. Buffering is allowed only for files the caller holds deny-all, since nobody
// else can change them meanwhile: reads come through a read-ahead, writes go to the file at once
// at the caller's position; positions are the caller's exact ones either way.
struct file_typ {
    std::int16_t handle = 0;
    formats::pstring<255> name{};  // the path followed by one NUL, as DOS takes it
    std::uint8_t file_modus = 0;
    std::uint8_t file_share = 0;
    bool buffered = false;
    bool no_links = false;  // a symbolic link in the file's place is refused, not followed
    // the layer's own state
    bool name_too_long_ = false;     // _assign got more than a name can hold: no open may try it
    std::vector<std::uint8_t> buf_;  // read-ahead
    std::size_t buf_at_ = 0, buf_len_ = 0;
    std::int64_t buf_start_ = 0;  // file position of buf_[0]
    std::int64_t pos_ = 0;        // buffered: the caller's position
    std::int64_t size_ = -1;      // buffered: the file's size once known
};

constexpr int max_offen = 200;

// Everything the unit keeps between calls, in one block, as it stands at program start.
struct unit_state {
    version active = version::hdrtab;
    // Mode constants, as passed to DOS. start_up() sets them for the version.
    std::uint8_t m_r = 0x10;      // read access (combined: and deny all)
    std::uint8_t m_w = 0x11;      // write access (combined: and deny all)
    std::uint8_t m_both = 0x12;   // read/write access (combined: and deny all)
    std::uint8_t m_share = 0x42;  // read/write access, deny none (combined versions)
    std::uint8_t s_nothing = 0x10;
    std::uint8_t s_r = 0x20;
    std::uint8_t s_w = 0x30;
    std::uint8_t s_both = 0x40;
    std::uint8_t io = 0;
    std::uint8_t offene = 0;
    std::array<std::uint16_t, max_offen + 1> offene_handles{};  // slots 1..200
    std::array<bool, max_offen + 1> close_handles{};
    int registry_top = 0;      // the highest slot ever filled: those above hold no handle
    std::string m_path;        // message base directory, ending in "\" or ":"
    formats::info_typ info{};  // the statistics record of info.dat
};
inline unit_state state;

// The block's fields under the names the units have always used.
inline version& active = state.active;
inline std::uint8_t& m_r = state.m_r;
inline std::uint8_t& m_w = state.m_w;
inline std::uint8_t& m_both = state.m_both;
inline std::uint8_t& m_share = state.m_share;
inline std::uint8_t& s_nothing = state.s_nothing;
inline std::uint8_t& s_r = state.s_r;
inline std::uint8_t& s_w = state.s_w;
inline std::uint8_t& s_both = state.s_both;
inline std::uint8_t& io = state.io;
inline std::uint8_t& offene = state.offene;
inline std::array<std::uint16_t, max_offen + 1>& offene_handles = state.offene_handles;
inline std::array<bool, max_offen + 1>& close_handles = state.close_handles;
inline std::string& m_path = state.m_path;
inline formats::info_typ& info = state.info;

// The unit as at program start, before start_up: for a test that runs one program after
// another in one process. Handles still in the registry are forgotten, not closed.
void reset();

// Picks the version and does what that version does at program start (the node bridge's SHARE
// check may end the program with exit code 100).
void start_up(version v);

void _assign(file_typ& f, std::string_view name, std::uint8_t modus);
void _reset(file_typ& f);
void _rewrite(file_typ& f);
void _close(file_typ& f);
std::uint16_t _blockread(file_typ& f, void* data, std::uint16_t bytes);
std::uint16_t _blockwrite(file_typ& f, const void* data, std::uint16_t bytes);
bool _seek(file_typ& f, std::int64_t pos);
std::int32_t _filepos(file_typ& f);
std::int32_t _filesize(file_typ& f);
bool _eof(file_typ& f);

// One text line without its end (the LF and a CR right before it), cut to `capacity`
// characters; the rest of a longer line is consumed. At the end of the file, what was read.
void _readln(file_typ& f, std::string& s, std::size_t capacity = 255);

std::string int2str(std::int32_t l);
// The standard text-to-number conversion: leading blanks, optional sign, decimal digits or "$"
// and hexadecimal digits; anything else, trailing blanks included, gives 0.
std::int32_t str2int(std::string_view s);
// The same, telling whether the text was a number.
bool parse_number(std::string_view s, std::int32_t& value);

// Day number counted from 1 January 1995 (day 1), leap years by divisibility by 4 alone.
std::int64_t mail_datum();
std::int64_t mail_datum(int year, int month, int day);
std::int32_t mail_zeit();
std::int32_t mail_zeit(int hour, int minute, int second);

// info.dat in m_path. A shorter file (the older form) reads its missing bytes as 0; bytes
// beyond the record are kept and written back.
void read_info();
void write_info();
// Loads info.dat into `info`, lets `change` alter it and stores it again, all within one open
// of the file (read/write, deny all), so no other line's change can fall between the read and
// the write. When `change` answers false the file is left as it was. `io` tells how it went.
void change_info(const std::function<bool(formats::info_typ&)>& change);

void up_string(std::string& s);

// Copies every file that matches mask into the directory dest (ending in "\" or ":"). `io` tells
// how it went: 2 when nothing matched, else the code of a file that failed (its partial copy is
// removed); the other matches are copied all the same.
void copy_files(std::string_view mask, std::string_view dest);
// The same for the one file `path` (no wildcards), which the caller has open already in
// `source` for reading, denying all others, and looked at as a plain file: it is copied from
// that handle, so the file copied is the very file the caller measured, and it is not looked
// up and opened a second time. `size`, where the caller measured the file on that open, is
// how many bytes are copied; -1 copies up to the end. The caller keeps the handle and closes it.
void copy_open_file(std::uint16_t source, std::string_view path, std::string_view dest, std::int64_t size = -1);

bool test_share();

// Non-local return: `set_jump` runs body; a `jump` to the same jmpbuf from inside it abandons
// the body and makes set_jump return retcode. set_jump returns 0 when the body ends normally.
// A jump to a jmpbuf that is not recorded returns to its caller.
struct jmpbuf {
    std::uint16_t bp = 0, sp = 0, cs = 0, ip = 0;  // the saved point, as the old layout had it
    bool recorded = false;
};
struct jump_signal {
    jmpbuf* target;
    std::int16_t retcode;
};
void jump(jmpbuf& jb, std::int16_t retcode);
template <typename Body>
std::int16_t set_jump(jmpbuf& jb, Body&& body) {
    jb.recorded = true;
    try {
        body();
    } catch (const jump_signal& js) {
        if (js.target != &jb) throw;
        jb.recorded = false;
        return js.retcode;
    }
    jb.recorded = false;
    return 0;
}

}  // namespace my_dos
