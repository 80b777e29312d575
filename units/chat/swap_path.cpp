// Telling the sysop which swap file a directory path without its separator stands for.
#include "units/chat/swap_path.hpp"

#include <cstdio>

#include "formats/cp437.hpp"
#include "platform/dos/dos.hpp"

namespace chat {

void tell_if_directory(const char* program, const std::string& swap_path) {
    if (swap_path.empty()) return;
    const char last = swap_path.back();
    if (last == '/' || last == '\\' || last == ':') return;
    if (dos::kind_of(swap_path, true) != dos::file_kind::directory) return;
    const dos::resolved dir = dos::host_path(swap_path);
    const std::string shown = cp437::to_utf8_text(swap_path);
    std::fprintf(stderr,
                 "%s: %s is a directory, but the file used is %sch_swap.krl beside it; end the "
                 "path with \"/\" (%s/) to put ch_swap.krl inside it\n",
                 program, shown.c_str(), (dir.error == dos::ok ? dir.host : shown).c_str(), shown.c_str());
    std::fflush(stderr);
}

}  // namespace chat
