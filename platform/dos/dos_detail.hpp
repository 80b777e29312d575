// What the parts of the DOS stand-in share among themselves and show to nobody else.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace dos {

// The path up to a NUL that ends it.
std::string_view until_nul(std::string_view path);

// A host name (UTF-8) with its letters folded as DOS folds names (see paths.cpp): two names
// that differ only in the case of their letters fold to the same string.
std::string folded_name(std::string_view host_name);

// host_path, and where the path named an existing entry as it stood, what lstat told of it
// (else st_mode 0), so a caller that asks about the entry need not ask again.
resolved host_path_seen(std::string_view dos_path, struct stat* seen);

// The host path that a DOS path stands for as it is written, without a look at the disk: the
// host path itself if the entry exists under that very name. Empty where only a lookup of the
// path's parts can tell (a ".." in it); path_not_found for an unmapped drive.
std::uint8_t direct_host(std::string_view dos_path, std::string& direct);

// Keeps the host path found for a DOS path, for the next open of it (files.cpp).
void remember_host(std::string_view dos_path, const std::string& host);

// The DOS error code for an errno met on the host path.
std::uint8_t error_of_errno(int e, const std::string& host);

// Whether a host file carries the DOS read-only attribute: no write permission bit at all.
bool read_only_mode(unsigned mode);

// A handle for a file just created exclusively at host on fd: read/write, denying all others.
// On failure fd is closed.
status adopt_created(int fd, const std::string& host, handle& h);
// A handle for a file without a name on fd (read/write): no sharing claims, since nobody else
// can open it. On failure fd is closed.
status adopt_unnamed(int fd, handle& h);

// The descriptor behind an open handle, or -1.
int descriptor_of(handle h);

// The update lock on a descriptor opened for writing (update_lock.cpp).
status take_update_lock(int fd, const std::string& host, bool wait);

}  // namespace dos
