// The indexer program's run: its title, the argument check, then the rebuild of the index.
#include "hdrtab/indexer.hpp"

#include "formats/cp437.hpp"
#include "platform/console/console.hpp"
#include "units/my_dos/my_dos.hpp"

namespace hdrtab {

int run(int argc, char** argv) {
    my_dos::start_up(my_dos::version::hdrtab);
    console::clrscr();
    console::textcolor(console::white);
    console::writeln("Messagebase-Index Creat Utility");
    console::textcolor(console::light_grey);
    if (argc < 2) {
        console::writeln("Aufruf: hdrtab.exe Pfad");
        console::flush();
        return 2;
    }
    int code = rebuild_index(cp437::from_utf8(argv[1]));
    console::flush();
    return code;
}

}  // namespace hdrtab
