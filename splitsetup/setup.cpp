// splitsetup: the swap path from the argument or the prompt, then 40180 zero bytes as ch_swap.krl.
#include "splitsetup/setup.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "formats/cp437.hpp"
#include "formats/swap.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"
#include "units/chat/swap_path.hpp"
#include "units/new_file/new_file.hpp"

namespace splitsetup {

namespace {

// Why the file cannot be made, for the sysop, in the host's words: the screen keeps the DOS code.
std::string reason(const new_file::replacement& f, dos::status s) {
    if (f.other_run) return "another run is replacing a file in that directory right now";
    if (s.held) return "a running chat holds it (the chat's copies keep it open; end them first)";
    switch (s.error) {
    case dos::path_not_found: return "no such directory";
    case dos::access_denied: return "no permission to write it or its directory, or it is read-only";
    case dos::sharing_violation: return "another program holds it";
    case dos::disk_full: return "the disk is full";
    default: return "DOS error " + std::to_string(s.error);
    }
}

int fail(const std::string& file, const new_file::replacement& f, dos::status s) {
    const dos::resolved where = dos::host_path(file);
    std::fprintf(stderr, "splitsetup: cannot make %s: %s\n",
                 (where.error == dos::ok ? where.host : cp437::to_utf8_text(file)).c_str(), reason(f, s).c_str());
    std::fflush(stderr);
    console::writeln("Die Datei " + file + " kann nicht angelegt werden (DOS-Fehler " + std::to_string(s.error) + ") !");
    console::flush();
    return 1;
}

}  // namespace

int run(int argc, char** argv) {
    std::string swap_path;
    if (argc > 1) {
        swap_path = cp437::from_utf8(argv[1]).substr(0, 80);
    } else {
        console::write("Swappath: ");
        // A script that ends before its answer must not have it taken as an empty one (the
        // current directory).
        if (console::input_ended()) {
            console::writeln();
            console::writeln("Eingabe beendet, Programm abgebrochen !");
            console::flush();
            return 1;
        }
        swap_path = console::readln(80);
    }
    console::writeln("Splitchatter wird installiert....");
    console::flush();
    chat::tell_if_directory("splitsetup", swap_path);

    // The records that writer line 1 holds for lines 1 to 4, all empty.
    const std::vector<std::uint8_t> block(formats::swap_writer_size, 0);
    const std::string file = swap_path + "ch_swap.krl";
    // The new file grows beside the old one and replaces it whole; while copies of the chat
    // hold the old one open, it is refused.
    new_file::replacement f;
    dos::status s = new_file::begin(file, f);
    if (!s.good()) return fail(file, f, s);
    std::size_t done = 0;
    s = dos::write(f.h, block.data(), block.size(), done);
    if (s.good() && done != block.size()) s.error = dos::access_denied;
    if (!s.good()) {
        new_file::abandon(f);
        return fail(file, f, s);
    }
    s = new_file::finish(f);
    if (!s.good()) return fail(file, f, s);

    console::writeln("Der Splitchatter wurde erfolgreich aktualisiert !");
    console::writeln("Prozess erfolgreich beendet !");
    console::flush();
    return 0;
}

}  // namespace splitsetup
