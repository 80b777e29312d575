// Test library, preloaded into a program: a file system that cannot make files without a name,
// as some network and FAT file systems are. An open that asks for one fails with EOPNOTSUPP;
// every other open goes through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>

namespace {

using open_fn = int (*)(const char*, int, ...);

int open_as(const char* real_name, const char* path, int flags, va_list ap) {
    const mode_t mode = (flags & (O_CREAT | __O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
    if (flags & __O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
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
