// The DOS stand-in: files with access and sharing modes, directory search, paths and the clock.
//
// Paths are DOS paths in code page 437: "\" and "/" both separate, "X:" names a drive mapped by
// the setting ORBIT_DRIVE_X to a host directory, existing names are found case-insensitively and
// a new file takes the name as given. Calls answer with DOS error codes.
//
// Sharing between opens (across processes and between handles of one process) follows DOS SHARE.
// Every handle keeps an open file description of its own and holds OFD read locks on the bytes at
// share_base that describe it; an opener takes its own locks, then probes the bytes it conflicts
// with, and on a conflict drops its locks again:
//
//   byte           held by an open that
//   share_base+1   reads
//   share_base+2   writes
//   share_base+3   denies reading to others
//   share_base+4   denies writing to others
//   share_base+5   is a compatibility-mode open
//   share_base+6   is a sharing-mode open
//
// Compatibility-mode opens never conflict with one another and always with sharing-mode opens;
// a compatibility-mode open for reading of a read-only file counts as "read, deny write".
// Sharing-mode opens conflict when one accesses what the other denies. A conflict answers
// access_denied with `held` set: it clears when the other opener closes.
//
// For other programs that take part:
//   - an opener whose own read lock on one of these bytes is refused (EAGAIN, EACCES: somebody
//     holds a write lock there) treats the file as held, never as unlocked; only a file system
//     that keeps no locks at all (ENOLCK, EINVAL, EOPNOTSUPP) means no enforcement;
//   - a waiter sleeps in the kernel: a blocking F_OFD_SETLKW for a write lock on the byte that
//     kept it out (or for a read lock, where it met another waiter's write lock), given back at
//     once, then the open is tried again. While a waiter holds that lock it reads as "held";
//   - a program never waits for a file that it holds itself in a conflicting way: such an
//     open fails with access_denied and `held` clear.
// Only regular files can be opened or created; anything else answers access_denied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

enum error : std::uint8_t {
    ok = 0,
    invalid_function = 1,
    file_not_found = 2,
    path_not_found = 3,
    too_many_open_files = 4,
    access_denied = 5,
    invalid_handle = 6,
    invalid_access_code = 12,
    no_more_files = 18,
    sharing_violation = 32,
    lock_violation = 33,
    disk_full = 39,  // the runtime's code for a write that found no room (a short count here)
};

// Open mode byte (INT 21h function 3Dh, AL): access in bits 0-2, sharing in bits 4-6.
enum : std::uint8_t {
    access_read = 0x00,
    access_write = 0x01,
    access_read_write = 0x02,
    share_compat = 0x00,
    share_deny_all = 0x10,
    share_deny_write = 0x20,
    share_deny_read = 0x30,
    share_deny_none = 0x40,
};

// File attributes as the directory search knows them.
enum : std::uint8_t {
    attr_read_only = 0x01,
    attr_hidden = 0x02,
    attr_system = 0x04,
    attr_volume = 0x08,
    attr_directory = 0x10,
    attr_archive = 0x20,
};

constexpr std::int64_t share_base = 0x7FFFFFFF00000000LL;

struct status {
    std::uint8_t error = ok;
    bool held = false;  // the file is held by another opener; trying again later may succeed
    bool good() const { return error == ok; }
};

using handle = std::uint16_t;

// Opening and creating.
// Paths may end in a NUL (the shared file layer hands them over that way); it ends the path.
// With links::refuse a symbolic link in the file's own place is not opened (access_denied),
// whenever it came there: for files that must be the very file they name, such as uploads.
enum class links : std::uint8_t { follow, refuse };
// What a DOS path names on the host (see kind_of below).
enum class file_kind { missing, regular, directory, link, other };
// What an open saw: the kind of the entry it opened or refused (a link refused with
// links::refuse, a directory, a FIFO or a device), and the size of the file it opened, from the
// open's own look at it, so the size is that of the very file the handle reads.
struct open_facts {
    file_kind kind = file_kind::missing;
    std::int64_t size = -1;
};
status open(std::string_view path, std::uint8_t mode, handle& h, links l = links::follow,
            open_facts* seen = nullptr);                                   // 3Dh
status create(std::string_view path, std::uint8_t attributes, handle& h);  // 3Ch, read/write compat
status close(handle h);                                                    // 3Eh

// A file used for a moment again and again (info.dat once per message) may stay open between
// its uses without being seen as open: `let_go` gives up the handle's sharing claims, so every
// other opener finds the file as if it were closed, and `hold_again` takes them again as the
// open took them (a held file answers as an open would, for retry_while_held). Between the two
// the handle must not be used. `hold_again` answers file_not_found when the file has lost its
// last name meanwhile (removed, or another file renamed over it): the caller closes the handle
// and opens the name afresh. A deny-all handle takes its claim again as one write lock on
// bytes 1-6, which every other opener reads as a held file (see above). `let_go` gives up the
// handle's update lock (see below) as well, as a close would. `size`, where given, receives the
// file's size from the same look that found it still named.
status let_go(handle h);
status hold_again(handle h, std::int64_t* size = nullptr);

// Data. Counts are not limited to 16 bits here; the units cut them where the system does.
status read(handle h, void* buffer, std::size_t count, std::size_t& done);         // 3Fh
status write(handle h, const void* buffer, std::size_t count, std::size_t& done);  // 40h
enum whence : std::uint8_t { from_start = 0, from_current = 1, from_end = 2 };
status seek(handle h, std::int64_t offset, whence w, std::int64_t& position);  // 42h
// Reads and writes at a position without moving the handle's own, and the size of the open
// file: for callers that keep their position themselves.
status read_at(handle h, std::int64_t at, void* buffer, std::size_t count, std::size_t& done);
status write_at(handle h, std::int64_t at, const void* buffer, std::size_t count, std::size_t& done);
status file_size(handle h, std::int64_t& size);
// Whether another open of the file (this process's or another's) holds a write lock on byte
// `at`: the mark by which a running program that locks a byte of its own is told from a dead one.
bool byte_locked(handle h, std::int64_t at);
// Sets aside room on the disk for the open file to grow to `size` bytes, without changing its
// size or contents: a file whose final size is known is then written without the file system
// reserving its blocks page by page. Only a hint; where the file system cannot, or the disk has
// no such room, nothing is answered and the writes report a full disk as ever.
void reserve(handle h, std::int64_t size);

// Moves up to count bytes from the current position of one handle to the current position of
// another, through the kernel's copy where the file systems allow it. `source_ended`, where
// given, tells whether the copy stopped because the source had no more bytes (rather than
// because the target took no more).
status copy(handle from, handle to, std::size_t count, std::size_t& done, bool* source_ended = nullptr);

// Names.
status remove(std::string_view path);  // 41h
// 56h refuses an existing target; `replace` swaps it atomically instead, for tools that write a
// new file beside the old one and put it in place only when it is complete.
status rename(std::string_view from, std::string_view to, bool replace = false);
status get_attributes(std::string_view path, std::uint8_t& attributes);  // 43h

// The host path that a DOS path stands for, with existing components found case-insensitively.
// Empty when the drive is not mapped (error path_not_found).
struct resolved {
    std::uint8_t error = ok;
    std::string host;  // UTF-8 host path
};
resolved host_path(std::string_view dos_path);

// What a DOS path names on the host, without opening it (a FIFO's open would block).
// `follow` false tells a symbolic link as such; true looks at what it names.
file_kind kind_of(std::string_view path, bool follow = true);

// Whether two DOS paths name the same existing file or directory.
bool same_file(std::string_view a, std::string_view b);

// The standard split of a path into directory (with its trailing "\" or ":"), name and
// extension (with its dot).
struct path_parts {
    std::string dir, name, ext;
};
path_parts split_path(std::string_view path);

bool is_separator(char c);

// Directory search (4Eh / 4Fh). Normal and read-only files are always found; hidden, system
// files and directories only when their bit is in the attribute mask. Wildcards * and ? have
// their 8.3 meaning, name and extension matched separately and case-insensitively.
struct find_rec {
    std::uint8_t attributes = 0;
    std::uint32_t size = 0;
    std::string name;  // found name without directory, code page 437
    // search state: every match, taken at the first call, handed out one by one
    struct match {
        std::string name;
        std::uint8_t attributes;
        std::uint32_t size;
    };
    std::vector<match> matches_;
    std::size_t next_ = 0;
};
status find_first(std::string_view mask, std::uint8_t attributes, find_rec& r);
status find_next(find_rec& r);

// Clock (2Ah / 2Ch). The setting ORBIT_CLOCK="YYYY-MM-DD hh:mm:ss" fixes it, for reproducible runs.
struct date_rec {
    std::uint16_t year;
    std::uint8_t month, day, day_of_week;  // day of week 0 = Sunday
};
struct time_rec {
    std::uint8_t hour, minute, second, hundredths;
};
date_rec get_date();
time_rec get_time();

// Whether sharing modes can be enforced here (INT 2Fh, AX 1000h: is SHARE loaded).
bool sharing_loaded();

// Sleeps before the next try of a call that met a held file: in the kernel until the holder's
// lock goes, where the file system can wait so (a blocked waiter uses no processor time and
// wakes as the holder closes), else a short look again, longer with every attempt.
void pause_before_retry(unsigned attempt);

// A step that runs as a wait for a held file begins, before its first sleep: a program that
// holds its progress lines back for a while shows them, so the screen tells where it waits.
void before_waiting(void (*step)());

// The wait-and-retry of the suite: runs `call` (an open, create, delete, ...) again for as long
// as it meets a file that another program holds, sleeping between tries, without limit.
template <typename Call>
status retry_while_held(Call&& call) {
    for (unsigned attempt = 0;; ++attempt) {
        status s = call();
        if (!s.held) return s;
        pause_before_retry(attempt);
    }
}

}  // namespace dos

// Our own runs among themselves (update_lock.cpp). None of this changes what an open sees.
namespace dos {

// An update of a data file that takes more than one DOS call (a catalogue append: the count
// read, the entry appended, the count raised) holds an exclusive OFD lock (F_WRLCK) on this
// byte of the file from its first read to its last write. Only such updaters take the byte and
// no open probes it, so the mailbox's own opens are not affected; another native program that
// appends to a catalogue takes part by taking the same lock.
constexpr std::int64_t update_byte = share_base + 0x40;

struct run_lock {
    int fd = -1;
    std::string remove_at_release;  // the lock file of a replacement, given up with the lock
};
// Waits, asleep in the kernel, until no other run updates the file, then holds it until
// `release_lock`; with `wait` false answers `held` at once instead of waiting. The file must be
// a regular file. Where the file system keeps no locks, the update goes ahead unserialised
// (said once on standard error).
status lock_for_update(std::string_view path, run_lock& l, bool wait = true);
// The same lock taken on an open handle of the file (opened for writing), for an updater that
// has the file open already: it is held until that handle is closed or let go. `path` names the
// file in a message only.
status lock_for_update(handle h, std::string_view path, bool wait = true);
// Whether an open handle still is the file that path names. A file replaced whole (written
// beside, renamed into place) leaves the handles opened before on the old, unlinked one, and
// whatever is written through them is lost: an updater that waited for its lock asks this
// once it holds it, and opens afresh when the answer is no. `size`, where given, receives the
// file's size from the same look when the answer is yes.
bool still_named(handle h, std::string_view path, std::int64_t* size = nullptr);
// Replacing a file whole: one run at a time in the target's directory, on every machine that
// mounts it: an OFD write lock on a hidden file of the directory (".orbit-replace.lck"), which
// exists while a run holds it. Where that file cannot be made, a lock on the directory itself.
// Does not wait: `held` is set when another run is replacing a file there.
status lock_for_replace(std::string_view target, run_lock& l);
void release_lock(run_lock& l);

// A scratch file: a new file grows beside its target under a name of its run's own (hidden on
// the host, so no directory search lists it) and is renamed into place when complete. Created
// empty, never cut, in dir (ending in a separator or ":"); `path` is its DOS path.
status create_scratch(std::string_view dir, std::string& path);
// The same, and the new file open at once in `h` for reading and writing, denying all others,
// as an open of it in that mode would leave it.
status create_scratch(std::string_view dir, std::string& path, handle& h);
// Removes scratch files in dir that runs which have ended left behind (killed ones).
void clear_dead_scratch(std::string_view dir);

// A new file for dir that has no name yet: it grows unseen and takes its name in one step when
// complete, so a run that dies or fails leaves nothing behind in dir. Nobody can open it, so it
// carries no sharing claims. Where the file system cannot make a file without a name, it is a
// scratch file as create_scratch makes it, open in the same way. Open for reading and writing.
struct unnamed_file {
    handle h = 0;
    std::string scratch;  // the DOS path of the scratch file standing in for it, or empty
};
status create_unnamed(std::string_view dir, unnamed_file& f);
// Gives the complete file its name in dir and closes it. Refuses (access denied) when an entry
// of that very name has appeared since existing_name found none; then nothing is left in dir,
// and the next existing_name reads the directory afresh.
status publish_new(unnamed_file& f, std::string_view dir, std::string_view name);
// Closes a file that is not to be published; nothing of it is left in dir.
void discard(unnamed_file& f);

// The entry of dir that answers to name in any case (its name in code page 437), or empty when
// there is none. The directory is read once and again only after it has changed, so a run that
// puts many files into one directory does not read the whole directory for every file; once
// another process changes a directory on a local disk, its changes are followed name by name.
std::string existing_name(std::string_view dir, std::string_view name);
// Renames a complete scratch file to a name in dir that no entry has yet (existing_name found
// none); refuses (access denied) when an entry of that very name has appeared meanwhile.
status rename_new(std::string_view scratch, std::string_view dir, std::string_view name);

}  // namespace dos
