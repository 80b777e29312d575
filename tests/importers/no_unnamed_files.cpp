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

int pass_on(const char* name, const char* path, int flags, mode_t mode) {
    static open_fn real_open = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
    static open_fn real_open64 = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open64"));
    open_fn real = name[4] == '6' ? real_open64 : real_open;
    return real(path, flags, mode);
}

mode_t mode_of(int flags, va_list ap) {
    return (flags & (O_CREAT | __O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    if (flags & __O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return pass_on("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    if (flags & __O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return pass_on("open64", path, flags, mode);
}
