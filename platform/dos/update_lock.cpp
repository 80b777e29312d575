// Runs of our own programs among themselves: the update lock, the replace lock, scratch files.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "formats/cp437.hpp"

#include "platform/dos/dos.hpp"
#include "platform/dos/dos_detail.hpp"

namespace dos {

namespace {

constexpr const char* scratch_prefix = ".orbit-";
constexpr const char* scratch_suffix = ".tmp";

// Errors that mean the file system keeps no locks at all, as opposed to a lock someone holds.
bool no_locks_here(int e) { return e == ENOLCK || e == EINVAL || e == EOPNOTSUPP || e == ENOSYS; }

void say_unserialised_once(const std::string& host) {
    static bool said = false;
    if (said) return;
    said = true;
    std::fprintf(stderr, "Hinweis: %s kennt keine Sperren; gleichzeitige Läufe werden nicht getrennt.\n", host.c_str());
}

// The host directory a DOS directory (ending in a separator or ":", or empty) stands for,
// ending in "/". A run puts file after file into one directory; the last answer is kept.
std::uint8_t host_dir(std::string_view dir, std::string& host) {
    static std::string last_dir, last_host;
    dir = until_nul(dir);
    if (!last_host.empty() && dir == last_dir) {
        host = last_host;
        return ok;
    }
    resolved r = host_path(dir.empty() ? std::string_view(".") : dir);
    if (r.error) return r.error;
    host = r.host;
    if (host.empty() || host.back() != '/') host += '/';
    last_dir = std::string(dir);
    last_host = host;
    return ok;
}

std::string scratch_name(long pid) { return scratch_prefix + std::to_string(pid) + scratch_suffix; }

// The run that a scratch name belongs to, or 0 when it is no scratch name of ours.
long scratch_owner(const char* name) {
    const std::string_view n(name);
    const std::string_view pre(scratch_prefix), suf(scratch_suffix);
    if (n.size() <= pre.size() + suf.size() || !n.starts_with(pre) || !n.ends_with(suf)) return 0;
    const std::string_view digits = n.substr(pre.size(), n.size() - pre.size() - suf.size());
    long pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9' || pid > 100000000) return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// The names of the directory last asked about. The directory's change time tells when they must
// be read again. Once another process has changed the directory, and where the kernel reports
// its changes (a local file system), the cache follows them name by name instead: another run
// that puts file after file into the same directory would otherwise make every lookup read the
// whole directory again. Network and FUSE mounts keep to the change time, since no local watch
// sees their other machines' changes.
struct name_cache {
    std::string host;  // the directory, ending in "/"
    struct timespec changed {};
    dev_t device = 0;  // which directory host was when it was read
    ino_t inode = 0;
    std::unordered_map<std::string, std::string> names;  // folded host name -> the first host name
    // folded host name -> the further host names that fold to it (rare: names differing only in
    // case), in the order they were met
    std::unordered_multimap<std::string, std::string> more;
    bool valid = false;
    int watch = -1;  // the kernel's watch on host, or -1 where the change time decides
    // When a lookup last found the cache exact by the change time, for a new entry made right
    // after it (see unchanged_before_new_name); unset once used or once the run itself changes
    // the directory otherwise.
    std::optional<std::chrono::steady_clock::time_point> exact_at;
};
name_cache cache;

// How long a lookup's look at the change time stands for the moment a new entry is made: a
// copy shorter than this does not ask again. Another process's entry made within it would be
// taken for none, as one made between the look and the entry always could be.
constexpr auto look_stands_for = std::chrono::milliseconds(1);

// The run's one queue of directory changes, made when first needed; -1 where there is none.
int change_queue() {
    static int fd = -2;
    if (fd == -2) fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd;
}

// File systems whose every change passes through this kernel, so that a watch misses none. An
// overlay is changed through its own mount only (its layers below are not to be written).
bool watch_sees_everything(const std::string& host) {
    struct statfs fs;
    if (::statfs(host.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case TMPFS_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: return true;
    default: return false;
    }
}

// The scratch file created last, as a DOS path and as the host path it was created at.
std::string last_scratch, last_scratch_host;

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void add_name(const std::string& host_name) {
    std::string key = folded_name(host_name);
    auto [it, added] = cache.names.try_emplace(key, host_name);
    if (added || it->second == host_name) return;
    auto [from, to] = cache.more.equal_range(key);
    for (; from != to; ++from)
        if (from->second == host_name) return;
    cache.more.emplace(std::move(key), host_name);
}

void drop_name(const std::string& host_name) {
    const std::string key = folded_name(host_name);
    auto it = cache.names.find(key);
    if (it == cache.names.end()) return;
    auto [from, to] = cache.more.equal_range(key);
    if (it->second == host_name) {
        // The next of those differing only in case answers from now on.
        if (from == to) {
            cache.names.erase(it);
        } else {
            it->second = from->second;
            cache.more.erase(from);
        }
        return;
    }
    for (; from != to; ++from)
        if (from->second == host_name) {
            cache.more.erase(from);
            return;
        }
}

// Whether host_name itself is among the names the cache knows under its folded form.
bool knows_exactly(const std::string& key, const std::string& host_name) {
    auto [from, to] = cache.more.equal_range(key);
    for (; from != to; ++from)
        if (from->second == host_name) return true;
    return false;
}

void stop_watching() {
    if (cache.watch >= 0) ::inotify_rm_watch(change_queue(), cache.watch);
    cache.watch = -1;
}

// Takes the changes the kernel has queued since the last look into the cache. A lost change
// (the queue ran over) or a directory that is gone or moved makes the next look read it whole.
void follow_changes() {
    const int fd = change_queue();
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                cache.valid = false;
                continue;
            }
            // A watch given up before holds nothing for the directory asked about now.
            if (e->wd != cache.watch) continue;
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
                cache.valid = false;
                continue;
            }
            if (e->len == 0) continue;
            const std::string name(e->name);  // NUL-padded by the kernel
            if (e->mask & (IN_CREATE | IN_MOVED_TO)) add_name(name);
            if (e->mask & (IN_DELETE | IN_MOVED_FROM)) drop_name(name);
        }
        // The kernel fills the buffer while its next report fits: room left for the longest one
        // means the queue was empty, and no further read need say so.
        if (sizeof buffer - static_cast<std::size_t>(got) >= sizeof(struct inotify_event) + NAME_MAX + 1) return;
    }
}

// Brings the cache to the directory's present state; false when the directory cannot be read.
// `seen` is what a stat of host told just now, if the caller asked already.
bool refresh(const std::string& host, const struct stat* seen = nullptr) {
    struct stat st;
    if (seen) {
        st = *seen;
    } else if (::stat(host.c_str(), &st) != 0) {
        return false;
    }
    // The watch follows the directory it was put on; the name may since stand for another one
    // (a directory above renamed, another made in its place), which is then read afresh.
    if (cache.valid && cache.host == host && cache.watch >= 0 && st.st_dev == cache.device && st.st_ino == cache.inode) {
        follow_changes();
        if (cache.valid) return true;
    }
    const bool same_directory = cache.valid && cache.host == host && st.st_dev == cache.device &&
                                st.st_ino == cache.inode;
    if (same_directory && cache.watch < 0 && same_time(cache.changed, st.st_mtim)) return true;
    // Only a directory that has changed behind the run's back is watched from then on: a run
    // alone keeps the change time itself, and a watch costs the run's end a wait of its own.
    const bool changed_by_others = same_directory && cache.watch < 0;
    cache.valid = false;
    stop_watching();
    // The watch comes first and what it queued until now goes, so that the reading below sees
    // every change made before it and the queue every change made after it began.
    if (changed_by_others && change_queue() >= 0 && watch_sees_everything(host)) {
        cache.watch = ::inotify_add_watch(change_queue(), host.c_str(),
                                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                              IN_MOVE_SELF | IN_ONLYDIR);
        if (cache.watch >= 0) {
            const int kept = cache.watch;
            cache.watch = -2;  // matches no event: everything queued so far is dropped
            follow_changes();
            cache.watch = kept;
        }
    }
    DIR* d = ::opendir(host.c_str());
    if (!d) {
        stop_watching();
        return false;
    }
    // As many names as last time, most likely: the table is not grown step by step again.
    const std::size_t known = cache.names.size();
    cache.names.clear();
    cache.more.clear();
    cache.names.reserve(known);
    cache.host = host;
    cache.changed = st.st_mtim;
    cache.device = st.st_dev;
    cache.inode = st.st_ino;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        add_name(e->d_name);
    }
    ::closedir(d);
    cache.valid = true;
    return true;
}

}  // namespace

std::string existing_name(std::string_view dir, std::string_view name) {
    std::string host;
    if (host_dir(dir, host) != ok) return {};
    const std::string host_name = cp437::to_utf8_text(until_nul(name));
    // Where only the change time can tell and the directory has changed, a name that exists as
    // it stands answers at once, as the lookup of paths has it; only a miss reads the names.
    struct stat st;
    bool looked = false;
    if (cache.valid && cache.host == host && cache.watch < 0) {
        if (::stat(host.c_str(), &st) != 0) return {};
        looked = true;
        struct stat entry;
        const std::string exact = host + host_name;
        cache.exact_at.reset();
        if (!same_time(cache.changed, st.st_mtim) && !host_name.empty() && ::lstat(exact.c_str(), &entry) == 0)
            return cp437::from_utf8(host_name);
    }
    cache.exact_at.reset();
    if (!refresh(host, looked ? &st : nullptr)) return {};
    // The names are those of the directory as the look just now found it.
    if (cache.watch < 0) cache.exact_at = std::chrono::steady_clock::now();
    const std::string key = folded_name(host_name);
    auto it = cache.names.find(key);
    if (it == cache.names.end()) return {};
    // The name itself where it exists, else the first of those differing only in case.
    const bool exact = it->second == host_name || knows_exactly(key, host_name);
    return cp437::from_utf8(exact ? host_name : it->second);
}

namespace {

// Whether the cache of host is exact as of this moment by its change time: asked just before
// the run makes an entry there, so that the change time after it is taken only where the new
// entry is the one change between the two.
bool unchanged_before_new_name(const std::string& host) {
    if (!cache.valid || cache.host != host || cache.watch >= 0) return false;
    // The lookup for this very entry looked a moment ago: that look answers.
    const auto looked = cache.exact_at;
    cache.exact_at.reset();
    if (looked && std::chrono::steady_clock::now() - *looked < look_stands_for) return true;
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && same_time(cache.changed, st.st_mtim);
}

// An entry appeared in host that the cache did not know of: it is read afresh at the next look.
void name_appeared(const std::string& host) {
    if (cache.host == host) cache.valid = false;
    cache.exact_at.reset();
}

// A new entry that this run has just made in host: the cache takes the name, and where only
// the change time tells and nobody else had changed the directory, its new change time,
// instead of reading the directory again.
void note_new_name(const std::string& host, const std::string& host_name, bool unchanged_before) {
    if (!cache.valid || cache.host != host) return;
    add_name(host_name);
    struct stat st;
    if (cache.watch < 0 && unchanged_before && ::stat(host.c_str(), &st) == 0) cache.changed = st.st_mtim;
}

}  // namespace

namespace {

// Network and FUSE file systems know no RENAME_NOREPLACE; there a second name is made with
// link, which fails as atomically where the name exists, and the first name dropped. Once a
// file system has said so, the run asks it no more. 0 or the errno of the failure.
int move_no_replace(const std::string& from, const std::string& to) {
    static bool no_exchange_flags = false;
    if (!no_exchange_flags) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
        no_exchange_flags = true;
    }
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // The file has its name now; a scratch name that stays behind is cleared by a later run.
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

status rename_new(std::string_view scratch, std::string_view dir, std::string_view name) {
    // The scratch file made last is where create_scratch put it; any other is looked up.
    resolved from{ok, last_scratch_host};
    if (until_nul(scratch) != last_scratch || last_scratch.empty()) from = host_path(scratch);
    if (from.error) return {from.error};
    std::string host;
    if (std::uint8_t e = host_dir(dir, host); e != ok) return {e};
    const std::string host_name = cp437::to_utf8_text(until_nul(name));
    const std::string to = host + host_name;
    // Never over an entry that has appeared since the look: that one is claimed, not replaced.
    const bool unchanged = unchanged_before_new_name(host);
    if (const int e = move_no_replace(from.host, to); e != 0) {
        if (e == EEXIST) name_appeared(host);
        return {e == EEXIST ? std::uint8_t{access_denied} : error_of_errno(e, to)};
    }
    note_new_name(host, host_name, unchanged);
    return {};
}

status take_update_lock(int fd, const std::string& host, bool wait) {
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = update_byte;
    byte.l_len = 1;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &byte) != 0) {
        if (errno == EINTR) continue;
        if (!wait && (errno == EAGAIN || errno == EACCES)) return {access_denied, true};
        if (no_locks_here(errno)) {
            say_unserialised_once(host);
            break;
        }
        return {error_of_errno(errno, host)};
    }
    return {};
}

status lock_for_update(std::string_view path, run_lock& l, bool wait) {
    release_lock(l);
    resolved r = host_path(path);
    if (r.error) return {r.error};
    // Non-blocking, so that a FIFO in the file's place cannot stop the open itself.
    int fd = ::open(r.host.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {error_of_errno(errno, r.host)};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {access_denied};
    }
    status s = take_update_lock(fd, r.host, wait);
    if (!s.good()) {
        ::close(fd);
        return s;
    }
    l.fd = fd;
    return {};
}

namespace {

// The file whose lock keeps replacements in one directory apart. It exists only while a run
// holds it (a killed run's one is taken over by the next), and its leading dot hides it from
// the directory search.
constexpr const char* replace_lock_name = ".orbit-replace.lck";

// The old way, for a directory where the lock file cannot be made: a lock on the directory
// itself, which only the machine that grants it knows of.
status lock_directory(const std::string& host, run_lock& l) {
    int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {error_of_errno(errno, host + ".")};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            ::close(fd);
            return {access_denied, true};
        }
        say_unserialised_once(host);
    }
    l.fd = fd;
    return {};
}

}  // namespace

status lock_for_replace(std::string_view target, run_lock& l) {
    release_lock(l);
    std::string host;
    if (std::uint8_t e = host_dir(split_path(target).dir, host); e != ok) return {e};
    // A byte-range lock on a file, which network and cluster file systems keep for every
    // machine that mounts them; a lock on the directory would be this machine's alone.
    const std::string file = host + replace_lock_name;
    for (;;) {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM || errno == EROFS) return lock_directory(host, l);
            return {error_of_errno(errno, file)};
        }
        struct flock byte {};
        byte.l_type = F_WRLCK;
        byte.l_whence = SEEK_SET;
        byte.l_start = update_byte;
        byte.l_len = 1;
        if (::fcntl(fd, F_OFD_SETLK, &byte) != 0) {
            const int e = errno;
            if (e == EAGAIN || e == EACCES) {
                ::close(fd);
                return {access_denied, true};
            }
            if (!no_locks_here(e)) {
                ::close(fd);
                return {error_of_errno(e, file)};
            }
            say_unserialised_once(host);
            l.fd = fd;
            return {};
        }
        // The run before may have given the file up between our open and our lock: then the
        // lock is on a file that no longer has the name, and the name's new one counts.
        struct stat mine, named;
        if (::fstat(fd, &mine) == 0 && ::lstat(file.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino) {
            if (!S_ISREG(mine.st_mode)) {
                ::close(fd);
                return {access_denied};
            }
            l.fd = fd;
            l.remove_at_release = file;
            return {};
        }
        ::close(fd);
    }
}

void release_lock(run_lock& l) {
    // The name goes before the lock, so whoever takes the lock next finds the name free or new.
    if (!l.remove_at_release.empty()) ::unlink(l.remove_at_release.c_str());
    l.remove_at_release.clear();
    // Closing the description gives up its locks, whichever kind it holds.
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
}

namespace {

// Creates the run's scratch file in dir; its descriptor (read/write) or -1 with `err` set.
int new_scratch(std::string_view dir, std::string& path, std::string& file, std::uint8_t& err) {
    std::string host;
    if (std::uint8_t e = host_dir(dir, host); e != ok) {
        err = e;
        return -1;
    }
    const std::string name = scratch_name(static_cast<long>(::getpid()));
    file = host + name;
    // The scratch name changes the directory: a lookup's look no longer tells its state.
    cache.exact_at.reset();
    // Exclusive, so that nothing already there (a link above all) is ever written through.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
    if (fd < 0) {
        err = errno == EEXIST ? std::uint8_t{access_denied} : error_of_errno(errno, file);
        return -1;
    }
    path = std::string(until_nul(dir)) + name;
    last_scratch = path;
    last_scratch_host = file;
    return fd;
}

}  // namespace

status create_scratch(std::string_view dir, std::string& path) {
    std::string file;
    std::uint8_t err = ok;
    int fd = new_scratch(dir, path, file, err);
    if (fd < 0) return {err};
    ::close(fd);
    return {};
}

status create_scratch(std::string_view dir, std::string& path, handle& h) {
    std::string file;
    std::uint8_t err = ok;
    int fd = new_scratch(dir, path, file, err);
    if (fd < 0) return {err};
    status s = adopt_created(fd, file, h);
    if (!s.good()) {
        ::unlink(file.c_str());
        path.clear();
    }
    return s;
}

namespace {

// A file without a name is given one through its descriptor's entry under /proc.
bool can_name_unnamed() {
    static const bool yes = ::access("/proc/self/fd", X_OK) == 0;
    return yes;
}

}  // namespace

status create_unnamed(std::string_view dir, unnamed_file& f) {
    f = {};
    std::string host;
    if (std::uint8_t e = host_dir(dir, host); e != ok) return {e};
    // Once a file system has said it cannot make such a file, the run asks it no more: on a
    // network mount every refusal costs a round trip.
    static bool no_unnamed = false;
    if (can_name_unnamed() && !no_unnamed) {
        int fd = ::open(host.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) return adopt_unnamed(fd, f.h);
        // Only a kernel or file system that cannot make such a file gets a named one instead.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return {error_of_errno(errno, host)};
        no_unnamed = true;
    }
    // The stand-in is as good as unnamed: its hidden name is its run's own, no other program
    // opens it, and it has its real name only once it is closed. So it carries no sharing
    // claims either, which on a network mount saves a round trip for each of them.
    std::string file;
    std::uint8_t err = ok;
    int fd = new_scratch(dir, f.scratch, file, err);
    if (fd < 0) {
        f.scratch.clear();
        return {err};
    }
    status s = adopt_unnamed(fd, f.h);
    if (!s.good()) {
        ::unlink(file.c_str());
        f.scratch.clear();
    }
    return s;
}

status publish_new(unnamed_file& f, std::string_view dir, std::string_view name) {
    status s;
    if (!f.scratch.empty()) {
        close(f.h);
        s = rename_new(f.scratch, dir, name);
        if (!s.good()) remove(f.scratch);
        f = {};
        return s;
    }
    std::string host;
    if (std::uint8_t e = host_dir(dir, host); e != ok) {
        discard(f);
        return {e};
    }
    const std::string host_name = cp437::to_utf8_text(until_nul(name));
    const std::string to = host + host_name;
    // Never over an entry that has appeared since the look: that one is claimed, not replaced.
    // The descriptor itself names the file where the kernel lets this process do so (it may
    // search any directory, or made the file itself on a new kernel); else its entry under
    // /proc, which costs a walk of that path. Once refused, the run asks no more.
    static bool by_descriptor = true;
    const bool unchanged = unchanged_before_new_name(host);
    int linked = -1;
    if (by_descriptor) {
        linked = ::linkat(descriptor_of(f.h), "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH);
        if (linked != 0 && (errno == ENOENT || errno == EPERM || errno == EINVAL)) by_descriptor = false;
    }
    if (!by_descriptor) {
        const std::string self = "/proc/self/fd/" + std::to_string(descriptor_of(f.h));
        linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (linked != 0) {
        const int e = errno;
        if (e == EEXIST) name_appeared(host);
        s = {e == EEXIST ? std::uint8_t{access_denied} : error_of_errno(e, to)};
    }
    close(f.h);
    f = {};
    if (s.good()) note_new_name(host, host_name, unchanged);
    return s;
}

void discard(unnamed_file& f) {
    close(f.h);
    if (!f.scratch.empty()) remove(f.scratch);
    f = {};
}

void clear_dead_scratch(std::string_view dir) {
    std::string host;
    if (host_dir(dir, host) != ok) return;
    DIR* d = ::opendir(host.c_str());
    if (!d) return;
    const long own = static_cast<long>(::getpid());
    while (dirent* e = ::readdir(d)) {
        const long pid = scratch_owner(e->d_name);
        if (pid <= 0 || pid == own) continue;
        // A run that still lives keeps its file; so does one that is open (remove refuses it).
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        remove(std::string(until_nul(dir)) + e->d_name);
    }
    ::closedir(d);
}

file_kind kind_of(std::string_view path, bool follow) {
    struct stat st;
    resolved r = host_path_seen(path, &st);
    if (r.error) return file_kind::missing;
    // The lookup's own look at the entry answers, unless a link must be followed.
    if (st.st_mode == 0 || (follow && S_ISLNK(st.st_mode))) {
        if ((follow ? ::stat(r.host.c_str(), &st) : ::lstat(r.host.c_str(), &st)) != 0) return file_kind::missing;
    }
    if (S_ISREG(st.st_mode)) {
        // A file is looked at before it is opened; the open then needs no lookup of its own.
        remember_host(path, r.host);
        return file_kind::regular;
    }
    if (S_ISDIR(st.st_mode)) return file_kind::directory;
    if (S_ISLNK(st.st_mode)) return file_kind::link;
    return file_kind::other;
}

}  // namespace dos
