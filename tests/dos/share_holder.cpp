// Test helper: opens a file in a DOS mode, says how it went, holds it until its input ends.
//   share_holder PATH MODE_HEX [through_layer]
// Prints the DOS result code and a line feed; with "through_layer" the open goes through the
// shared file layer's waiting _reset and the line is printed once it succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dos/dos.hpp"
#include "units/my_dos/my_dos.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string path = argv[1];
    auto mode = static_cast<std::uint8_t>(std::strtoul(argv[2], nullptr, 16));
    int code;
    if (argc > 3) {
        my_dos::file_typ f;
        my_dos::_assign(f, path, mode);
        my_dos::_reset(f);
        code = my_dos::io;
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
