// Test helper: opens a file in a DOS mode, says how it went, holds it until its input ends.
//   share_holder PATH MODE_HEX [layer|rewrite|wrlock]
// Prints the DOS result code and a line feed. "layer": the open goes through the shared file
// layer's waiting _reset, the line is printed once it succeeded, and one byte "W" is written at
// the start of the file. "rewrite": the same through _rewrite. "wrlock": an exclusive lock on
// the sharing bytes instead of an open, as a program of its own may take.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos/dos.hpp"
#include "units/my_dos/my_dos.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string path = argv[1];
    auto mode = static_cast<std::uint8_t>(std::strtoul(argv[2], nullptr, 16));
    std::string how = argc > 3 ? argv[3] : "";
    int code;
    if (how == "layer" || how == "rewrite") {
        my_dos::file_typ f;
        my_dos::_assign(f, path, mode);
        if (how == "layer") my_dos::_reset(f);
        else my_dos::_rewrite(f);
        code = my_dos::io;
        if (code == 0 && how == "layer") my_dos::_blockwrite(f, "W", 1);
    } else if (how == "wrlock") {
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = dos::share_base + 1;
        l.l_len = 6;
        code = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &l) == 0 ? 0 : 1;
    } else {
        dos::handle h = 0;
        code = dos::open(path, mode, h).error;
    }
    std::printf("%d\n", code);
    std::fflush(stdout);
    // Hold the file until the test closes our input.
    while (std::getchar() != EOF) {
    }
    return 0;
}
