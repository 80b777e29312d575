// DOS handles on host files, with access and sharing modes enforced across processes.
#include "platform/dos/dos.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "platform/dos/dos_detail.hpp"

namespace dos {

bool read_only_mode(unsigned mode) { return (mode & 0222) == 0; }

namespace {

// The bytes at share_base that describe an open.
enum share_byte : int { b_reads = 1, b_writes, b_denies_read, b_denies_write, b_compat, b_sharing };

// Byte sets at share_base, as bit masks: bit n stands for share_base + n.
using byte_set = unsigned;

struct share_claim {
    bool reads = false, writes = false, denies_read = false, denies_write = false;
    bool compat = false;
};

struct open_file {
    int fd = -1;
    bool can_read = false;
    bool can_write = false;
    dev_t dev = 0;
    ino_t ino = 0;
    byte_set own = 0;        // the bytes this handle holds
    bool identified = true;  // dev and ino are known; else they are asked when first needed
    share_claim made{};      // what the open claimed, for a handle that lets go and holds again
    std::string host;        // where a wait for the file sleeps, for the same
    bool updating = false;   // it holds the update lock, which let_go gives up too
};

// DOS hands out the lowest free number; 0 to 4 belong to the standard devices.
constexpr handle first_handle = 5;
constexpr std::size_t max_handles = 255;
std::vector<open_file> table;

open_file* lookup(handle h) {
    if (h < first_handle || std::size_t(h - first_handle) >= table.size()) return nullptr;
    open_file& f = table[h - first_handle];
    return f.fd < 0 ? nullptr : &f;
}

bool allocate(const open_file& f, handle& h) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].fd < 0) {
            table[i] = f;
            h = static_cast<handle>(first_handle + i);
            return true;
        }
    }
    if (table.size() >= max_handles) return false;
    table.push_back(f);
    h = static_cast<handle>(first_handle + table.size() - 1);
    return true;
}

// The last held file an open met: where a waiter can sleep until it is free. `type` is the
// lock that waits for the holder: a write lock waits for the read locks of opens, a read lock
// waits for the momentary write lock of another waiter.
struct conflict_rec {
    bool valid = false;
    std::string host;
    int byte = 0;
    short type = F_WRLCK;
};
conflict_rec last_conflict;

void note_conflict(const std::string& host, std::int64_t start, int first, short type) {
    last_conflict.valid = true;
    last_conflict.host = host;
    last_conflict.byte = static_cast<int>(std::max<std::int64_t>(start - share_base, first));
    last_conflict.type = type;
}

// One fcntl call per run of adjacent bytes in the set.
template <typename Call>
bool for_each_run(byte_set set, Call call) {
    for (int n = 1; n <= b_sharing;) {
        if (!(set & (1u << n))) {
            ++n;
            continue;
        }
        int first = n;
        while (n <= b_sharing && (set & (1u << n))) ++n;
        if (!call(first, n - first)) return false;
    }
    return true;
}

enum class lock_result { taken, held, no_locks, failed };

lock_result lock_bytes(int fd, byte_set set, const std::string& host) {
    lock_result result = lock_result::taken;
    for_each_run(set, [&](int first, int count) {
        struct flock l {};
        l.l_type = F_RDLCK;
        l.l_whence = SEEK_SET;
        l.l_start = share_base + first;
        l.l_len = count;
        if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return true;
        const int e = errno;
        if (e == EAGAIN || e == EACCES) {
            // Another program holds a write lock here (a waiter for a moment, or a program of
            // its own that keeps others out): the file is held.
            result = lock_result::held;
            struct flock w {};
            w.l_type = F_RDLCK;
            w.l_whence = SEEK_SET;
            w.l_start = share_base + first;
            w.l_len = count;
            if (::fcntl(fd, F_OFD_GETLK, &w) == 0 && w.l_type != F_UNLCK) note_conflict(host, w.l_start, first, F_RDLCK);
            else note_conflict(host, share_base + first, first, F_RDLCK);
        } else if (e == ENOLCK || e == EINVAL || e == EOPNOTSUPP) {
            result = lock_result::no_locks;
        } else {
            result = lock_result::failed;
        }
        return false;
    });
    return result;
}

// Whether another open file description holds any byte of the set; the first such byte is
// noted for a waiter.
bool held_by_other(int fd, byte_set set, const std::string& host) {
    return !for_each_run(set, [&](int first, int count) {
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = share_base + first;
        l.l_len = count;
        if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return true;
        if (l.l_type == F_UNLCK) return true;
        note_conflict(host, l.l_start, first, F_WRLCK);
        return false;
    });
}

constexpr byte_set bit(int n) { return 1u << n; }
constexpr byte_set every_byte = bit(b_reads) | bit(b_writes) | bit(b_denies_read) | bit(b_denies_write) | bit(b_compat) |
                                bit(b_sharing);

void say_no_locks_once(const std::string& host) {
    static bool said = false;
    if (said) return;
    said = true;
    std::fprintf(stderr,
                 "Hinweis: Das Dateisystem von %s kennt keine Sperren; "
                 "die Freigabemodi werden dort nicht durchgesetzt.\n",
                 host.c_str());
}

bool identify(int fd, dev_t& dev, ino_t& ino);

// Whether one of this process's own handles on the file holds a byte of the set: waiting for
// it would never end, since this process does not close it while it waits. Only asked when an
// open meets a conflict, so the identity of a file opened without asking is asked here.
bool held_by_this_process(int fd, dev_t dev, ino_t ino, bool identified, byte_set set) {
    if (!identified && !identify(fd, dev, ino)) return false;
    for (open_file& f : table) {
        if (f.fd < 0 || !(f.own & set)) continue;
        if (!f.identified) f.identified = identify(f.fd, f.dev, f.ino);
        if (f.identified && f.dev == dev && f.ino == ino) return true;
    }
    return false;
}

// Takes the claim's bytes, then looks for an open it conflicts with; on a conflict the caller
// closes the descriptor, which gives the bytes back, so of two openers that meet, neither keeps
// a half claim. `own` receives the bytes held on success.
status claim(int fd, dev_t dev, ino_t ino, bool identified, const share_claim& c, const std::string& host,
             byte_set& own) {
    own = c.compat ? bit(b_compat) : bit(b_sharing);
    if (c.reads) own |= bit(b_reads);
    if (c.writes) own |= bit(b_writes);
    if (c.denies_read) own |= bit(b_denies_read);
    if (c.denies_write) own |= bit(b_denies_write);
    byte_set against;
    if (c.compat) {
        against = bit(b_sharing);
    } else {
        against = bit(b_compat);
        if (c.reads) against |= bit(b_denies_read);
        if (c.writes) against |= bit(b_denies_write);
        if (c.denies_read) against |= bit(b_reads);
        if (c.denies_write) against |= bit(b_writes);
    }
    switch (lock_bytes(fd, own, host)) {
    case lock_result::taken: break;
    case lock_result::held: return {access_denied, true};
    case lock_result::no_locks:
        // The file system keeps no locks (some network mounts): nothing to enforce with.
        say_no_locks_once(host);
        own = 0;
        return {};
    case lock_result::failed: return {access_denied};
    }
    if (!held_by_other(fd, against, host)) return {};
    if (held_by_this_process(fd, dev, ino, identified, against)) {
        last_conflict.valid = false;
        return {access_denied};
    }
    return {access_denied, true};
}

// What an opened file is. Asked through statx for type, mode and identity only: a full fstat
// also asks for the timestamps, and where the kernel keeps fine-grained timestamps that makes
// the next write of the file dearer (info.dat is opened, written and closed once per message).
struct file_facts {
    bool regular = false;
    bool directory = false;
    unsigned mode = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t size = -1;
};

// The host path last opened for a DOS path, so a file opened again and again (info.dat once
// per message) is not looked up afresh each time, with what its last open found it to be, so
// that it is not asked again either (on a network mount every question is a round trip). Paths
// are kept with the drive's setting they were found under; a relative one stands for the same
// file as long as the working directory stays, and the programs never change theirs. A stale
// entry shows as a failed open and is looked up again.
struct path_memo {
    std::string dos, root, host;
    bool has_facts = false;  // it was found a regular file when last opened
    unsigned long used = 0;  // when it last answered, so the one unused longest makes room
};
path_memo memo[4];
unsigned long memo_clock = 0;

// The setting a drive letter maps through, or "" for a path without one.
std::string_view drive_root(std::string_view dos_path) {
    if (dos_path.size() < 2 || dos_path[1] != ':') return {};
    char setting[] = "ORBIT_DRIVE_X";
    setting[sizeof setting - 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(dos_path[0])));
    const char* root = std::getenv(setting);
    return root ? root : "";
}

path_memo* remembered(std::string_view dos_path) {
    if (dos_path.empty()) return nullptr;
    for (path_memo& m : memo)
        if (!m.host.empty() && m.dos == dos_path && m.root == drive_root(dos_path)) {
            m.used = ++memo_clock;
            return &m;
        }
    return nullptr;
}

path_memo* remember(std::string_view dos_path, const std::string& host) {
    if (dos_path.empty()) return nullptr;
    for (path_memo& m : memo)
        if (m.dos == dos_path) {
            m.root = drive_root(dos_path);
            if (m.host != host) m.has_facts = false;
            m.host = host;
            return &m;
        }
    // A run that opens one file again and again among many others opened once (a catalogue
    // among the files it lists) keeps the one it keeps using.
    path_memo* room = &memo[0];
    for (path_memo& m : memo)
        if (m.used < room->used) room = &m;
    *room = {std::string(dos_path), std::string(drive_root(dos_path)), host, false, ++memo_clock};
    return room;
}

}  // namespace

void remember_host(std::string_view dos_path, const std::string& host) { remember(until_nul(dos_path), host); }

namespace {

void forget(std::string_view dos_path) {
    for (path_memo& m : memo)
        if (m.dos == dos_path) {
            m.host.clear();
            m.has_facts = false;
        }
}

bool identify(int fd, dev_t& dev, ino_t& ino) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO, &sx) != 0) return false;
    dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    ino = sx.stx_ino;
    return true;
}

bool facts_of(int fd, file_facts& f) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE, &sx) != 0) return false;
    f.regular = S_ISREG(sx.stx_mode);
    f.directory = S_ISDIR(sx.stx_mode);
    f.mode = sx.stx_mode;
    f.size = static_cast<std::int64_t>(sx.stx_size);
    f.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    f.ino = sx.stx_ino;
    return true;
}

// Data files on a FUSE or network file system need that file system set up so that every
// station sees the others' writes and locks at once; the sysop is told once per run where that
// is written down, unless ORBIT_MOUNT_CHECKED says the mount has been checked. Each directory
// is asked once: the question costs a call, and the answer does not change during a run.
bool on_shared_mount(long type) {
    switch (static_cast<unsigned long>(type)) {
    case 0x65735546UL:  // FUSE (GlusterFS, sshfs, ...)
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x00C36400UL:  // Ceph
    case 0x01021997UL:  // 9P
    case 0x5346414FUL:  // AFS
    case 0x0BD00BD0UL:  // Lustre
    case 0x01161970UL:  // GFS2
    case 0x7461636FUL:  // OCFS2
        return true;
    default: return false;
    }
}

void note_shared_mount(int fd, const std::string& host) {
    static bool said = false;
    static const bool checked = [] {
        const char* v = std::getenv("ORBIT_MOUNT_CHECKED");
        return v && *v && std::string_view(v) != "0";
    }();
    if (said || checked) return;
    static std::vector<std::string> asked;
    const std::size_t dir_end = host.find_last_of('/') + 1;
    for (const std::string& d : asked)
        if (d.size() == dir_end && host.compare(0, dir_end, d) == 0) return;
    if (asked.size() < 16) asked.push_back(host.substr(0, dir_end));
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0 || !on_shared_mount(static_cast<long>(fs.f_type))) return;
    said = true;
    std::fprintf(stderr,
                 "Hinweis: %s liegt auf einem Netz- oder FUSE-Dateisystem. Welche Einstellungen mehrere "
                 "Stationen dort brauchen, steht in orbit-stations(5) und im README (\"Several stations on one "
                 "mailbox\"); ORBIT_MOUNT_CHECKED=1 sagt, dass der Mount geprüft ist.\n",
                 host.c_str());
}

// Opens the host file that an existing DOS path names. A FIFO or a device must not block the
// open itself, so the open does not wait; what it is, statx tells afterwards. `known` receives
// the memo's entry for the path.
int open_existing(std::string_view dos_path, int flags, std::string& host, std::uint8_t& err, path_memo*& known) {
    flags |= O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    dos_path = until_nul(dos_path);
    if (path_memo* m = remembered(dos_path)) {
        int fd = ::open(m->host.c_str(), flags);
        if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) {
            host = m->host;
            if (fd < 0) err = error_of_errno(errno, host);
            known = m;
            return fd;
        }
        forget(dos_path);
    }
    // A file opened once (an upload) is opened under its name as written first: where that name
    // exists, the lookup below would find it as it stands all the same, and the open is the look.
    // Only a name that is not there as written is looked up part by part, in any case.
    std::string direct;
    if (std::uint8_t e = direct_host(dos_path, direct); e != ok) {
        err = e;
        return -1;
    }
    if (!direct.empty()) {
        int fd = ::open(direct.c_str(), flags);
        if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) {
            host = direct;
            if (fd < 0) err = error_of_errno(errno, host);
            else known = remember(dos_path, host);
            return fd;
        }
    }
    resolved r = host_path(dos_path);
    if (r.error) {
        err = r.error;
        return -1;
    }
    host = r.host;
    int fd = ::open(host.c_str(), flags);
    if (fd < 0) {
        err = error_of_errno(errno, host);
        return -1;
    }
    known = remember(dos_path, host);
    return fd;
}

}  // namespace

status open(std::string_view path, std::uint8_t mode, handle& h, links l, open_facts* seen) {
    last_conflict.valid = false;  // a wait follows only the call that met the held file
    const unsigned access = mode & 0x07;
    const unsigned sharing = (mode >> 4) & 0x07;
    if (access > access_read_write || sharing > (share_deny_none >> 4) || (mode & 0x08)) return {invalid_access_code};
    const bool wants_write = access != access_read;

    // A write-only handle still reads its own file description for the share locks. The host
    // path's buffer is kept from open to open, so a file opened again costs no allocation.
    static std::string host;
    std::uint8_t err = ok;
    const int no_link = l == links::refuse ? O_NOFOLLOW : 0;
    path_memo* known = nullptr;
    int fd = open_existing(path, (access == access_read ? O_RDONLY : O_RDWR) | no_link, host, err, known);
    if (fd < 0 && access == access_write && err == access_denied)
        fd = open_existing(path, O_WRONLY | no_link, host, err, known);
    if (fd < 0) {
        if (seen) {
            // Only a refused link needs a look of its own: the open said no more than "denied".
            struct stat st;
            seen->kind = l == links::refuse && err == access_denied && ::lstat(host.c_str(), &st) == 0 &&
                                 S_ISLNK(st.st_mode)
                           ? file_kind::link
                           : file_kind::missing;
        }
        return {err};
    }
    note_shared_mount(fd, host);
    // A file opened a moment ago under the same name is not asked again where its mode cannot
    // matter: a read in a sharing mode, or a write that the kernel has just allowed to a
    // process that is bound by the permission bits (so some write bit is set: not read-only).
    // It was a regular file then; its identity is asked only if a conflict needs it.
    file_facts st;
    const bool bound_by_permissions = [] {
        static const bool yes = ::geteuid() != 0;
        return yes;
    }();
    const bool mode_matters = access == access_read ? (sharing << 4) == share_compat : !bound_by_permissions;
    bool identified = true;
    if (known && known->has_facts && !mode_matters && !seen) {
        st.regular = true;
        st.mode = 0600;
        identified = false;
    } else if (!facts_of(fd, st) || !st.regular) {
        // Directories, devices and pipes are no data files.
        ::close(fd);
        if (seen) seen->kind = st.directory ? file_kind::directory : st.mode ? file_kind::other : file_kind::missing;
        return {access_denied};
    } else if (known) {
        known->has_facts = true;
    }
    const bool ro = read_only_mode(st.mode);
    if (wants_write && ro) {
        ::close(fd);
        return {access_denied};
    }

    share_claim c;
    c.reads = access != access_write;
    c.writes = wants_write;
    switch (sharing << 4) {
    case share_compat:
        // Reading a read-only file in compatibility mode is taken as "read, deny write".
        if (access == access_read && ro) c.denies_write = true;
        else c.compat = true;
        break;
    case share_deny_all: c.denies_read = c.denies_write = true; break;
    case share_deny_write: c.denies_write = true; break;
    case share_deny_read: c.denies_read = true; break;
    default: break;
    }
    open_file f{fd, access != access_write, wants_write, st.dev, st.ino, 0, identified, c, host};
    status s = claim(fd, st.dev, st.ino, identified, c, host, f.own);
    if (!s.good()) {
        ::close(fd);
        return s;
    }
    if (!allocate(f, h)) {
        ::close(fd);
        return {too_many_open_files};
    }
    if (seen) {
        seen->kind = file_kind::regular;
        seen->size = st.size;
    }
    return {};
}

status adopt_created(int fd, const std::string& host, handle& h) {
    file_facts facts;
    if (!facts_of(fd, facts) || !facts.regular) {
        ::close(fd);
        return {access_denied};
    }
    share_claim c;
    c.reads = c.writes = c.denies_read = c.denies_write = true;
    open_file f{fd, true, true, facts.dev, facts.ino, 0, true, c, host};
    status s = claim(fd, facts.dev, facts.ino, true, c, host, f.own);
    if (s.good() && !allocate(f, h)) s = {too_many_open_files};
    if (!s.good()) ::close(fd);
    return s;
}

status adopt_unnamed(int fd, handle& h) {
    // A file just made without a name is a regular file; its identity is asked if ever needed.
    open_file f{fd, true, true, 0, 0, 0, false, {}, {}};
    if (!allocate(f, h)) {
        ::close(fd);
        return {too_many_open_files};
    }
    return {};
}

namespace {

status claim_exclusively(int fd, dev_t dev, ino_t ino, bool identified, const std::string& host, byte_set& own) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = share_base + b_reads;
    l.l_len = b_sharing;
    if (::fcntl(fd, F_OFD_SETLK, &l) == 0) {
        own = every_byte;
        return {};
    }
    const int e = errno;
    if (e == ENOLCK || e == EINVAL || e == EOPNOTSUPP) {
        say_no_locks_once(host);
        own = 0;
        return {};
    }
    if (e != EAGAIN && e != EACCES) return {access_denied};
    // The first byte another opener holds is where a wait sleeps.
    struct flock w = l;
    if (::fcntl(fd, F_OFD_GETLK, &w) == 0 && w.l_type != F_UNLCK) note_conflict(host, w.l_start, b_reads, F_WRLCK);
    else note_conflict(host, share_base + b_reads, b_reads, F_WRLCK);
    if (held_by_this_process(fd, dev, ino, identified, every_byte)) {
        last_conflict.valid = false;
        return {access_denied};
    }
    return {access_denied, true};
}

void drop_share_locks(int fd) {
    struct flock l {};
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_start = share_base + b_reads;
    l.l_len = b_sharing;
    ::fcntl(fd, F_OFD_SETLK, &l);
}

}  // namespace

status let_go(handle h) {
    open_file* f = lookup(h);
    if (!f) return {invalid_handle};
    if (f->updating) {
        // The sharing bytes and the update byte go in one call: nothing else lies between them.
        struct flock l {};
        l.l_type = F_UNLCK;
        l.l_whence = SEEK_SET;
        l.l_start = share_base + b_reads;
        l.l_len = update_byte - share_base;
        ::fcntl(f->fd, F_OFD_SETLK, &l);
    } else if (f->own) {
        drop_share_locks(f->fd);
    }
    f->own = 0;
    f->updating = false;
    return {};
}

status hold_again(handle h, std::int64_t* size) {
    last_conflict.valid = false;  // a wait follows only the call that met the held file
    open_file* f = lookup(h);
    if (!f) return {invalid_handle};
    if (f->own) return {};
    byte_set own = 0;
    status s;
    if (f->made.denies_read && f->made.denies_write && !f->made.compat) {
        // Denying all conflicts with every other open, whatever it holds, so one exclusive lock
        // on all the bytes claims and probes at once: any other open's lock keeps it out, and
        // every other opener reads it as a held file. On a network mount each call is a round
        // trip, and this one is made once per message.
        s = claim_exclusively(f->fd, f->dev, f->ino, f->identified, f->host, own);
    } else {
        s = claim(f->fd, f->dev, f->ino, f->identified, f->made, f->host, own);
    }
    if (!s.good()) {
        // What the claim took before it met the other opener goes back, as a close would give it.
        drop_share_locks(f->fd);
        return s;
    }
    f->own = own;
    // A file that lost its last name while it was let go (removed, or another file renamed over
    // it) is no longer the one its name stands for; the claim is given back.
    struct statx sx {};
    const bool looked = ::statx(f->fd, "", AT_EMPTY_PATH, STATX_NLINK | (size ? STATX_SIZE : 0u), &sx) == 0;
    if (looked && sx.stx_nlink == 0) {
        if (f->own) drop_share_locks(f->fd);
        f->own = 0;
        return {file_not_found};
    }
    if (size) {
        if (!looked) {
            const int e = errno;
            drop_share_locks(f->fd);
            f->own = 0;
            return {error_of_errno(e, f->host)};
        }
        *size = static_cast<std::int64_t>(sx.stx_size);
    }
    return {};
}

bool still_named(handle h, std::string_view path, std::int64_t* size) {
    open_file* f = lookup(h);
    if (!f) return false;
    if (!f->identified) f->identified = identify(f->fd, f->dev, f->ino);
    if (!f->identified) return false;
    path = until_nul(path);
    std::string host;
    if (path_memo* m = remembered(path)) {
        host = m->host;
    } else {
        resolved r = host_path(path);
        if (r.error) return false;
        host = r.host;
    }
    struct stat named;
    if (::stat(host.c_str(), &named) != 0 || named.st_dev != f->dev || named.st_ino != f->ino) return false;
    if (size) *size = named.st_size;
    return true;
}

int descriptor_of(handle h) {
    const open_file* f = lookup(h);
    return f ? f->fd : -1;
}

status lock_for_update(handle h, std::string_view path, bool wait) {
    open_file* f = lookup(h);
    if (!f) return {invalid_handle};
    if (!f->can_write) return {access_denied};
    const status s = take_update_lock(f->fd, std::string(until_nul(path)), wait);
    if (s.good()) f->updating = true;
    return s;
}

status create(std::string_view path, std::uint8_t attributes, handle& h) {
    last_conflict.valid = false;  // a wait follows only the call that met the held file
    resolved r = host_path(path);
    if (r.error) return {r.error};
    struct stat st;
    if (::stat(r.host.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) || read_only_mode(st.st_mode)) return {access_denied};
    }
    mode_t perm = (attributes & attr_read_only) ? 0444 : 0666;
    int fd = ::open(r.host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, perm);
    if (fd < 0) return {error_of_errno(errno, r.host)};
    note_shared_mount(fd, r.host);
    file_facts facts;
    if (!facts_of(fd, facts) || !facts.regular) {
        ::close(fd);
        return {access_denied};
    }
    // The file is cut only once the claim stands: a file another opener holds stays whole.
    share_claim c;
    c.reads = c.writes = c.compat = true;
    open_file f{fd, true, true, facts.dev, facts.ino, 0, true, c, r.host};
    status s = claim(fd, facts.dev, facts.ino, true, c, r.host, f.own);
    if (!s.good()) {
        ::close(fd);
        return s;
    }
    if (::ftruncate(fd, 0) != 0) {
        int e = errno;
        ::close(fd);
        return {error_of_errno(e, r.host)};
    }
    if (path_memo* m = remember(until_nul(path), r.host)) m->has_facts = true;
    if (!allocate(f, h)) {
        ::close(fd);
        return {too_many_open_files};
    }
    return {};
}

status close(handle h) {
    open_file* f = lookup(h);
    if (!f) return {invalid_handle};
    ::close(f->fd);
    f->fd = -1;
    return {};
}

namespace {

// The transfer loops of read and write, at the descriptor's position (at < 0) or at `at`.
status read_bytes(open_file* f, std::int64_t at, std::uint8_t* p, std::size_t count, std::size_t& done) {
    done = 0;
    if (!f) return {invalid_handle};
    if (!f->can_read) return {access_denied};
    while (done < count) {
        ssize_t n = at < 0 ? ::read(f->fd, p + done, count - done)
                           : ::pread(f->fd, p + done, count - done, at + static_cast<std::int64_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return {error_of_errno(errno, {})};
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return {};
}

status write_bytes(open_file* f, std::int64_t at, const std::uint8_t* p, std::size_t count, std::size_t& done) {
    done = 0;
    while (done < count) {
        ssize_t n = at < 0 ? ::write(f->fd, p + done, count - done)
                           : ::pwrite(f->fd, p + done, count - done, at + static_cast<std::int64_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full disk shows as a short count, not as an error.
            if (errno == ENOSPC || errno == EFBIG) break;
            return {error_of_errno(errno, {})};
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

status read(handle h, void* buffer, std::size_t count, std::size_t& done) {
    return read_bytes(lookup(h), -1, static_cast<std::uint8_t*>(buffer), count, done);
}

status write(handle h, const void* buffer, std::size_t count, std::size_t& done) {
    done = 0;
    open_file* f = lookup(h);
    if (!f) return {invalid_handle};
    if (!f->can_write) return {access_denied};
    if (count == 0) {
        // A write of no bytes sets the file's end at the position, as DOS does.
        off_t at = ::lseek(f->fd, 0, SEEK_CUR);
        if (at < 0 || ::ftruncate(f->fd, at) != 0) return {error_of_errno(errno, {})};
        return {};
    }
    return write_bytes(f, -1, static_cast<const std::uint8_t*>(buffer), count, done);
}

status seek(handle h, std::int64_t offset, whence w, std::int64_t& position) {
    open_file* f = lookup(h);
    if (!f) return {invalid_handle};
    int how = w == from_start ? SEEK_SET : w == from_current ? SEEK_CUR : SEEK_END;
    off_t at = ::lseek(f->fd, offset, how);
    if (at < 0) return {invalid_function};
    position = at;
    return {};
}

status read_at(handle h, std::int64_t at, void* buffer, std::size_t count, std::size_t& done) {
    return read_bytes(lookup(h), at, static_cast<std::uint8_t*>(buffer), count, done);
}

status write_at(handle h, std::int64_t at, const void* buffer, std::size_t count, std::size_t& done) {
    done = 0;
    open_file* f = lookup(h);
    if (!f) return {invalid_handle};
    if (!f->can_write) return {access_denied};
    return write_bytes(f, at, static_cast<const std::uint8_t*>(buffer), count, done);
}

status file_size(handle h, std::int64_t& size) {
    open_file* f = lookup(h);
    if (!f) return {invalid_handle};
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return {error_of_errno(errno, {})};
    size = st.st_size;
    return {};
}

bool byte_locked(handle h, std::int64_t at) {
    open_file* f = lookup(h);
    if (!f) return false;
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    l.l_start = static_cast<off_t>(at);
    l.l_len = 1;
    if (::fcntl(f->fd, F_OFD_GETLK, &l) != 0) return false;
    return l.l_type != F_UNLCK;
}

void reserve(handle h, std::int64_t size) {
    open_file* f = lookup(h);
    if (!f || !f->can_write || size <= 0) return;
    // The size stays what was written: a reader never sees bytes that nobody wrote.
    while (::fallocate(f->fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno == EINTR) {
    }
}

status copy(handle from, handle to, std::size_t count, std::size_t& done, bool* source_ended) {
    done = 0;
    if (source_ended) *source_ended = false;
    open_file* src = lookup(from);
    open_file* dst = lookup(to);
    if (!src || !dst) return {invalid_handle};
    if (!src->can_read || !dst->can_write) return {access_denied};
    bool kernel_copy = true;
    std::vector<std::uint8_t> buffer;
    while (done < count) {
        std::size_t want = count - done;
        if (kernel_copy) {
            ssize_t n = ::copy_file_range(src->fd, nullptr, dst->fd, nullptr, want, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
                n = ::sendfile(dst->fd, src->fd, nullptr, want);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                kernel_copy = false;
                continue;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                // A full disk or the file size limit shows as a short count, as in write.
                if (errno == ENOSPC || errno == EFBIG) break;
                return {error_of_errno(errno, {})};
            }
            if (n == 0) {
                if (source_ended) *source_ended = true;
                break;
            }
            done += static_cast<std::size_t>(n);
            continue;
        }
        buffer.resize(1 << 16);
        std::size_t got = 0, put = 0;
        status s = read(from, buffer.data(), std::min(want, buffer.size()), got);
        if (!s.good()) return s;
        if (got == 0) {
            if (source_ended) *source_ended = true;
            break;
        }
        s = write(to, buffer.data(), got, put);
        done += put;
        if (!s.good()) return s;
        if (put < got) break;
    }
    return {};
}

namespace {

// Whether any opener has the file: DOS refuses to delete or rename an open file. The answer is
// "held" so a caller may wait for the file to be closed.
status refuse_if_open(const std::string& host) {
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    bool in_use = held_by_other(fd, every_byte, host);
    ::close(fd);
    return in_use ? status{access_denied, true} : status{};
}

}  // namespace

status remove(std::string_view path) {
    last_conflict.valid = false;  // a wait follows only the call that met the held file
    resolved r = host_path(path);
    if (r.error) return {r.error};
    struct stat st;
    if (::stat(r.host.c_str(), &st) != 0) return {error_of_errno(errno, r.host)};
    if (S_ISDIR(st.st_mode) || read_only_mode(st.st_mode)) return {access_denied};
    if (status s = refuse_if_open(r.host); !s.good()) return s;
    if (::unlink(r.host.c_str()) != 0) return {error_of_errno(errno, r.host)};
    forget(until_nul(path));
    return {};
}

status rename(std::string_view from, std::string_view to, bool replace) {
    last_conflict.valid = false;  // a wait follows only the call that met the held file
    resolved a = host_path(from), b = host_path(to);
    if (a.error) return {a.error};
    if (b.error) return {b.error};
    struct stat st;
    if (::stat(a.host.c_str(), &st) != 0) return {error_of_errno(errno, a.host)};
    if (S_ISREG(st.st_mode)) {
        if (status s = refuse_if_open(a.host); !s.good()) return s;
    }
    struct stat old_target;
    const bool replacing = ::stat(b.host.c_str(), &old_target) == 0;
    if (replacing && !replace) return {access_denied};
    if (replacing) {
        // The new file takes the place of the old one with its permissions and owner, so a
        // private file stays private and the mailbox can still write it.
        ::chmod(a.host.c_str(), old_target.st_mode & 07777);
        if (::chown(a.host.c_str(), old_target.st_uid, old_target.st_gid) != 0) {
            // Only root may give a file away; as the same user nothing changes.
        }
    }
    if (::rename(a.host.c_str(), b.host.c_str()) != 0) return {error_of_errno(errno, b.host)};
    forget(until_nul(from));
    forget(until_nul(to));
    return {};
}


status get_attributes(std::string_view path, std::uint8_t& attributes) {
    resolved r = host_path(path);
    if (r.error) return {r.error};
    struct stat st;
    if (::stat(r.host.c_str(), &st) != 0) return {error_of_errno(errno, r.host)};
    attributes = S_ISDIR(st.st_mode) ? attr_directory : attr_archive;
    if (read_only_mode(st.st_mode)) attributes |= attr_read_only;
    return {};
}

namespace {
void (*wait_step)() = nullptr;
}

void before_waiting(void (*step)()) { wait_step = step; }

void pause_before_retry(unsigned attempt) {
    if (attempt == 0 && wait_step) wait_step();
    if (last_conflict.valid) {
        // Sleep in the kernel until the holder's byte is free: a lock of the kind that the
        // holder's lock keeps out, taken with a waiting call and given back at once by the
        // close. While it is held for that moment it reads as "held" to every other opener.
        conflict_rec c = std::move(last_conflict);
        last_conflict.valid = false;
        int fd = ::open(c.host.c_str(), (c.type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            struct flock l {};
            l.l_type = c.type;
            l.l_whence = SEEK_SET;
            l.l_start = share_base + c.byte;
            l.l_len = 1;
            // A signal ends the sleep too; the caller then simply tries again.
            int r = ::fcntl(fd, F_OFD_SETLKW, &l);
            int e = errno;
            ::close(fd);
            if (r == 0 || e == EINTR) return;
        }
    }
    // No lock to wait on (a file that cannot be opened for the waiting lock, a file system
    // without blocking locks): look again after a while. Quick answers at first, then a few
    // milliseconds with jitter, so two waiting openers do not keep meeting each other in step.
    static std::minstd_rand jitter{static_cast<unsigned>(::getpid())};
    unsigned ms = attempt < 4 ? 1 : std::min(20u, 2 + attempt);
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 + jitter() % 1000));
}

}  // namespace dos

namespace dos {

bool sharing_loaded() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/orbit-share-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) return false;
    ::unlink(path.c_str());
    bool works = lock_bytes(fd, bit(b_compat), path) == lock_result::taken;
    ::close(fd);
    return works;
}

}  // namespace dos
