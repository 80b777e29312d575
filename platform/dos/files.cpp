// DOS handles on host files, with access and sharing modes enforced across processes.
#include "platform/dos/dos.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "platform/dos/internal.hpp"

namespace dos {

bool read_only_mode(unsigned mode) { return (mode & 0222) == 0; }

namespace {

// The bytes at share_base that describe an open.
enum share_byte : int { b_reads = 1, b_writes, b_denies_read, b_denies_write, b_compat, b_sharing };

struct open_file {
    int fd = -1;
    bool can_read = false;
    bool can_write = false;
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

// Byte sets at share_base, as bit masks: bit n stands for share_base + n.
using byte_set = unsigned;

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

bool lock_bytes(int fd, byte_set set) {
    return for_each_run(set, [fd](int first, int count) {
        struct flock l{};
        l.l_type = F_RDLCK;
        l.l_whence = SEEK_SET;
        l.l_start = share_base + first;
        l.l_len = count;
        return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
    });
}

void unlock_all(int fd) {
    struct flock l{};
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_start = share_base;
    l.l_len = 16;
    ::fcntl(fd, F_OFD_SETLK, &l);
}

// Whether another open file description holds any byte of the set.
bool held_by_other(int fd, byte_set set) {
    return !for_each_run(set, [fd](int first, int count) {
        struct flock l{};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = share_base + first;
        l.l_len = count;
        if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return true;
        return l.l_type == F_UNLCK;
    });
}

constexpr byte_set bit(int n) { return 1u << n; }

struct share_claim {
    bool reads = false, writes = false, denies_read = false, denies_write = false;
    bool compat = false;
};

// Takes the claim's bytes, then looks for an open it conflicts with; on a conflict the bytes
// are given back, so of two openers that meet, neither keeps a half claim.
bool claim(int fd, const share_claim& c) {
    byte_set own = c.compat ? bit(b_compat) : bit(b_sharing);
    if (c.reads) own |= bit(b_reads);
    if (c.writes) own |= bit(b_writes);
    if (c.denies_read) own |= bit(b_denies_read);
    if (c.denies_write) own |= bit(b_denies_write);
    if (!lock_bytes(fd, own)) {
        // The file system keeps no locks (some network mounts): nothing to enforce with.
        unlock_all(fd);
        return true;
    }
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
    bool conflict = held_by_other(fd, against);
    if (conflict) unlock_all(fd);
    return !conflict;
}

status held_status() { return {access_denied, true}; }

}  // namespace

status open(std::string_view path, std::uint8_t mode, handle& h) {
    const unsigned access = mode & 0x07;
    const unsigned sharing = (mode >> 4) & 0x07;
    if (access > access_read_write || sharing > (share_deny_none >> 4) || (mode & 0x08))
        return {invalid_access_code};
    resolved r = host_path(path);
    if (r.error) return {r.error};
    struct stat st;
    if (::stat(r.host.c_str(), &st) != 0) return {error_of_errno(errno, r.host)};
    if (S_ISDIR(st.st_mode)) return {access_denied};
    const bool wants_write = access != access_read;
    const bool ro = read_only_mode(st.st_mode);
    if (wants_write && ro) return {access_denied};

    // A write-only handle still reads its own file description for the share locks.
    int flags = O_CLOEXEC | (access == access_read ? O_RDONLY : O_RDWR);
    int fd = ::open(r.host.c_str(), flags);
    if (fd < 0 && access == access_write && errno == EACCES) fd = ::open(r.host.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return {error_of_errno(errno, r.host)};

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
    if (!claim(fd, c)) {
        ::close(fd);
        return held_status();
    }
    open_file f{fd, access != access_write, wants_write};
    if (!allocate(f, h)) {
        ::close(fd);
        return {too_many_open_files};
    }
    return {};
}

status create(std::string_view path, std::uint8_t attributes, handle& h) {
    resolved r = host_path(path);
    if (r.error) return {r.error};
    struct stat st;
    if (::stat(r.host.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) || read_only_mode(st.st_mode)) return {access_denied};
    }
    mode_t perm = (attributes & attr_read_only) ? 0444 : 0666;
    int fd = ::open(r.host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, perm);
    if (fd < 0) return {error_of_errno(errno, r.host)};
    // The file is cut only once the claim stands: a file another opener holds stays whole.
    share_claim c;
    c.reads = c.writes = c.compat = true;
    if (!claim(fd, c)) {
        ::close(fd);
        return held_status();
    }
    if (::ftruncate(fd, 0) != 0) {
        int e = errno;
        ::close(fd);
        return {error_of_errno(e, r.host)};
    }
    open_file f{fd, true, true};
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

status read(handle h, void* buffer, std::size_t count, std::size_t& done) {
    done = 0;
    open_file* f = lookup(h);
    if (!f) return {invalid_handle};
    if (!f->can_read) return {access_denied};
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::read(f->fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {error_of_errno(errno, {})};
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return {};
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
    auto* p = static_cast<const std::uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::write(f->fd, p + done, count - done);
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

status seek(handle h, std::int64_t offset, whence w, std::int64_t& position) {
    open_file* f = lookup(h);
    if (!f) return {invalid_handle};
    int how = w == from_start ? SEEK_SET : w == from_current ? SEEK_CUR : SEEK_END;
    off_t at = ::lseek(f->fd, offset, how);
    if (at < 0) return {invalid_function};
    position = at;
    return {};
}

status copy(handle from, handle to, std::size_t count, std::size_t& done) {
    done = 0;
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
                if (errno == ENOSPC) break;
                return {error_of_errno(errno, {})};
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
            continue;
        }
        buffer.resize(1 << 16);
        std::size_t got = 0, put = 0;
        status s = read(from, buffer.data(), std::min(want, buffer.size()), got);
        if (!s.good()) return s;
        if (got == 0) break;
        s = write(to, buffer.data(), got, put);
        done += put;
        if (!s.good()) return s;
        if (put < got) break;
    }
    return {};
}

status remove(std::string_view path) {
    resolved r = host_path(path);
    if (r.error) return {r.error};
    struct stat st;
    if (::stat(r.host.c_str(), &st) != 0) return {error_of_errno(errno, r.host)};
    if (S_ISDIR(st.st_mode) || read_only_mode(st.st_mode)) return {access_denied};
    // An open file may not be deleted while any opener has it.
    int fd = ::open(r.host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        bool in_use = held_by_other(fd, bit(b_reads) | bit(b_writes) | bit(b_denies_read) |
                                           bit(b_denies_write) | bit(b_compat) | bit(b_sharing));
        ::close(fd);
        if (in_use) return held_status();
    }
    if (::unlink(r.host.c_str()) != 0) return {error_of_errno(errno, r.host)};
    return {};
}

status rename(std::string_view from, std::string_view to, bool replace) {
    resolved a = host_path(from), b = host_path(to);
    if (a.error) return {a.error};
    if (b.error) return {b.error};
    struct stat st;
    if (::stat(a.host.c_str(), &st) != 0) return {error_of_errno(errno, a.host)};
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

void pause_before_retry(unsigned attempt) {
    // Quick answers at first, then a few milliseconds with jitter, so two waiting openers do
    // not keep meeting each other in step.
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
    bool works = lock_bytes(fd, bit(b_compat));
    ::close(fd);
    return works;
}

}  // namespace dos
