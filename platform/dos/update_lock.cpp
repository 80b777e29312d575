// Runs of our own programs among themselves: the update lock, the replace lock, scratch files.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "formats/cp437.hpp"

#include "platform/dos/dos.hpp"
#include "platform/dos/internal.hpp"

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
    std::fprintf(stderr, "Hinweis: %s kennt keine Sperren; gleichzeitige Läufe werden nicht getrennt.\n",
                 host.c_str());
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

// The names of the directory last asked about, with the change time they were read at.
struct name_cache {
    std::string host;                                     // the directory, ending in "/"
    struct timespec changed{};
    std::unordered_map<std::string, std::string> names;   // folded host name -> host name
    bool valid = false;
};
name_cache cache;

// The scratch file created last, as a DOS path and as the host path it was created at.
std::string last_scratch, last_scratch_host;

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Brings the cache to the directory's present state; false when the directory cannot be read.
bool refresh(const std::string& host) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return false;
    if (cache.valid && cache.host == host && same_time(cache.changed, st.st_mtim)) return true;
    DIR* d = ::opendir(host.c_str());
    if (!d) return false;
    cache.valid = false;
    cache.names.clear();
    cache.host = host;
    cache.changed = st.st_mtim;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // The first of several names that differ only in case answers, as the lookup of paths does.
        cache.names.emplace(folded_name(e->d_name), e->d_name);
    }
    ::closedir(d);
    cache.valid = true;
    return true;
}

}  // namespace

std::string existing_name(std::string_view dir, std::string_view name) {
    std::string host;
    if (host_dir(dir, host) != ok || !refresh(host)) return {};
    auto it = cache.names.find(folded_name(cp437::to_utf8_text(until_nul(name))));
    return it == cache.names.end() ? std::string() : cp437::from_utf8(it->second);
}

namespace {

// A new entry that this run has just made in host: the cache takes the name and the directory's
// new change time instead of reading the directory again.
void note_new_name(const std::string& host, const std::string& host_name) {
    struct stat st;
    if (cache.valid && cache.host == host && ::stat(host.c_str(), &st) == 0) {
        cache.names.emplace(folded_name(host_name), host_name);
        cache.changed = st.st_mtim;
    }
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
    if (const int e = move_no_replace(from.host, to); e != 0)
        return {e == EEXIST ? std::uint8_t{access_denied} : error_of_errno(e, to)};
    note_new_name(host, host_name);
    return {};
}

status take_update_lock(int fd, const std::string& host, bool wait) {
    struct flock byte{};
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
        struct flock byte{};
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
    int linked = -1;
    if (by_descriptor) {
        linked = ::linkat(descriptor_of(f.h), "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH);
        if (linked != 0 && (errno == ENOENT || errno == EPERM || errno == EINVAL)) by_descriptor = false;
    }
    if (!by_descriptor) {
        const std::string self = "/proc/self/fd/" + std::to_string(descriptor_of(f.h));
        linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (linked != 0) s = {errno == EEXIST ? std::uint8_t{access_denied} : error_of_errno(errno, to)};
    close(f.h);
    f = {};
    if (s.good()) note_new_name(host, host_name);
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
