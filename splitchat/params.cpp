// splitchat's command line: port, an ignored number, swap path, own line, rows and the caller's name.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/cp437.hpp"
#include "formats/swap.hpp"
#include "platform/console/console.hpp"
#include "splitchat/splitchat.hpp"
#include "units/chat/chat.hpp"
#include "units/chat/swap_path.hpp"
#include "units/multi/multi.hpp"
#include "units/my_dos/my_dos.hpp"

namespace splitchat {

namespace {

// The height of the terminal that shows the local screen, 0 when there is none or it is not
// known. A caller on standard input and output leaves the local screen to ORBIT_LOCAL_TTY.
int local_terminal_rows(std::uint8_t com) {
    const char* line = std::getenv(("ORBIT_COM" + std::to_string(com)).c_str());
    const bool caller_on_stdio = line && std::string_view(line).substr(0, 5) == "stdio";
    int fd = 1;
    bool opened = false;
    if (caller_on_stdio) {
        const char* tty = std::getenv("ORBIT_LOCAL_TTY");
        if (!tty || !*tty) return 0;
        fd = ::open(tty, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return 0;
        opened = true;
    }
    winsize ws{};
    const bool known = isatty(fd) && ioctl(fd, TIOCGWINSZ, &ws) == 0;
    if (opened) ::close(fd);
    return known ? ws.ws_row : 0;
}

[[noreturn]] void usage() {
    console::writeln("Aufruf: splitchat Port Nummer Swappfad Linie(1-4) Zeilen(1-50) Name ...");
    console::flush();
    std::exit(2);
}

}  // namespace

command_line parse_params(int argc, char** argv) {
    command_line c;
    if (argc - 1 < 6) {
        c.result = command_line::verdict::too_few;
        return c;
    }
    c.port = static_cast<std::uint8_t>(my_dos::str2int(argv[1]));
    (void)my_dos::str2int(argv[2]);
    c.swap_path = cp437::from_utf8(argv[3]).substr(0, 255);
    const std::int32_t line = my_dos::str2int(argv[4]);
    const std::int32_t height = my_dos::str2int(argv[5]);
    // A line outside the four of the swap file, or a screen that cannot be drawn, is refused
    // before anything is opened.
    if (line < 1 || line > formats::swap_lines || height < 1 || height > max_rows) {
        c.result = command_line::verdict::usage;
        return c;
    }
    c.line = static_cast<std::uint8_t>(line);
    c.rows = static_cast<std::uint8_t>(height);
    for (int i = 6; i < argc; ++i) {
        c.user_name += cp437::from_utf8(argv[i]);
        c.user_name += ' ';
        if (c.user_name.size() > name_length) c.user_name.resize(name_length);
    }
    if (!c.user_name.empty()) c.user_name.pop_back();
    c.result = command_line::verdict::run;
    return c;
}

void read_params(int argc, char** argv) {
    const command_line c = parse_params(argc, argv);
    if (c.result == command_line::verdict::too_few) {
        console::writeln();
        console::writeln("Fehlerhafte Anzahl von Argumenten !!!");
        console::delay(1000);
        console::flush();
        std::exit(0);
    }
    multi::multi_ready = false;
    port = c.port;
    swap_path = c.swap_path;
    if (c.result == command_line::verdict::usage) usage();
    own_line = c.line;
    rows = c.rows;
    // A local screen with fewer rows than the chat was given would scroll away under the
    // windows: the chat takes the rows that the local screen has, on both sides.
    const int local = local_terminal_rows(port);
    if (local > 0 && local < rows) rows = static_cast<std::uint8_t>(local);
    console::set_rows(std::max<int>(local > 0 ? std::min(25, local) : 25, rows));
    user_name = c.user_name;

    const std::string file = swap_path + "ch_swap.krl";
    chat::tell_if_directory("splitchat", swap_path);
    chat::own_line = own_line;
    if (!chat::open_swap(file)) {
        // Without its swap file the copy could only chat with itself; the caller's line is left
        // as it was.
        console::writeln("Die Swapdatei " + shown_as(file) +
                         cp437::from_utf8(" kann nicht geöffnet werden (DOS-Fehler ") + my_dos::int2str(my_dos::io) +
                         ") !");
        console::flush();
        std::exit(1);
    }
    if (chat::claim_line() == chat::claim::taken) {
        // Two copies on one line would answer one caller twice and take each other's text.
        console::writeln(cp437::from_utf8("Auf Leitung ") + my_dos::int2str(own_line) +
                         cp437::from_utf8(" läuft schon ein Chat !"));
        console::flush();
        std::exit(1);
    }
}

}  // namespace splitchat
