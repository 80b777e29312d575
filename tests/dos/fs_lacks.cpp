// Test library, preloaded into a program: a file system that lacks what some network, FUSE and
// FAT file systems lack. The setting ORBIT_TEST_LACKS lists what is missing, separated by
// commas (unset: "tmpfile"):
//   tmpfile    an open that asks for a file without a name fails with EOPNOTSUPP
//   noreplace  a rename with flags (RENAME_NOREPLACE) fails with EINVAL
//   link       a hard link fails with EPERM
//   localdisk  every file system says it is a FUSE one (statfs and fstatfs), as a network
//              mount would
// Every other call goes through. Where ORBIT_TEST_REFUSALS names a file, each refused call
// appends its name there, so a test can tell that the program met the missing feature.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool lacks(const char* what) {
    const char* list = std::getenv("ORBIT_TEST_LACKS");
    if (!list) list = "tmpfile";
    const std::size_t n = std::strlen(what);
    for (const char* p = list; *p;) {
        const char* end = std::strchr(p, ',');
        const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (len == n && std::strncmp(p, what, n) == 0) return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

int refuse(const char* call, int error) {
    if (const char* log = std::getenv("ORBIT_TEST_REFUSALS")) {
        using open_fn = int (*)(const char*, int, ...);
        const auto real_open = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
        const int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::size_t n = std::strlen(call);
            if (::write(fd, call, n) != static_cast<ssize_t>(n) || ::write(fd, "\n", 1) != 1) {
                // A log that cannot be written only makes the test fail its own check.
            }
            ::close(fd);
        }
    }
    errno = error;
    return -1;
}

using open_fn = int (*)(const char*, int, ...);

int open_as(const char* real_name, const char* path, int flags, va_list ap) {
    const mode_t mode = (flags & (O_CREAT | __O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
    if ((flags & __O_TMPFILE) == __O_TMPFILE && lacks("tmpfile")) return refuse("O_TMPFILE", EOPNOTSUPP);
    const auto real = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, real_name));
    return real(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = open_as("open", path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int fd = open_as("open64", path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (flags != 0 && lacks("noreplace")) return refuse("renameat2", EINVAL);
    using fn = int (*)(int, const char*, int, const char*, unsigned);
    return reinterpret_cast<fn>(dlsym(RTLD_NEXT, "renameat2"))(from_dir, from, to_dir, to, flags);
}

extern "C" int link(const char* from, const char* to) {
    if (lacks("link")) return refuse("link", EPERM);
    using fn = int (*)(const char*, const char*);
    return reinterpret_cast<fn>(dlsym(RTLD_NEXT, "link"))(from, to);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if (lacks("link")) return refuse("linkat", EPERM);
    using fn = int (*)(int, const char*, int, const char*, int);
    return reinterpret_cast<fn>(dlsym(RTLD_NEXT, "linkat"))(from_dir, from, to_dir, to, flags);
}

extern "C" int fstatfs(int fd, struct statfs* buf) {
    using fn = int (*)(int, struct statfs*);
    const int r = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "fstatfs"))(fd, buf);
    if (r == 0 && lacks("localdisk")) buf->f_type = 0x65735546;  // FUSE
    return r;
}

extern "C" int statfs(const char* path, struct statfs* buf) {
    using fn = int (*)(const char*, struct statfs*);
    const int r = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "statfs"))(path, buf);
    if (r == 0 && lacks("localdisk")) buf->f_type = 0x65735546;  // FUSE
    return r;
}
