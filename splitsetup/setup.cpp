// splitsetup: the swap path from the argument or the prompt, then 40180 zero bytes as ch_swap.krl.
#include "splitsetup/setup.hpp"

#include <string>
#include <vector>

#include "formats/cp437.hpp"
#include "formats/swap.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"
#include "units/new_file/new_file.hpp"

namespace splitsetup {

namespace {

int fail(const std::string& file, dos::status s) {
    console::writeln("Die Datei " + file + " kann nicht angelegt werden (DOS-Fehler " +
                     std::to_string(s.error) + ") !");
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
        swap_path = console::readln(80);
    }
    console::writeln("Splitchatter wird installiert....");
    console::flush();

    // The records that writer line 1 holds for lines 1 to 4, all empty.
    const std::vector<std::uint8_t> block(formats::swap_writer_size, 0);
    const std::string file = swap_path + "ch_swap.krl";
    // The new file grows beside the old one and replaces it whole; while copies of the chat
    // hold the old one open, it is refused.
    swap_in::new_file f;
    dos::status s = swap_in::begin(file, f);
    if (!s.good()) return fail(file, s);
    std::size_t done = 0;
    s = dos::write(f.h, block.data(), block.size(), done);
    if (s.good() && done != block.size()) s.error = dos::access_denied;
    if (!s.good()) {
        swap_in::abandon(f);
        return fail(file, s);
    }
    s = swap_in::finish(f);
    if (!s.good()) return fail(file, s);

    console::writeln("Der Splitchatter wurde erfolgreich aktualisiert !");
    console::writeln("Prozess erfolgreich beendet !");
    console::flush();
    return 0;
}

}  // namespace splitsetup
