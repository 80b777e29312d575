// The ANSI viewer's run: start screen, filter split into its parts, pictures, keys.
#include "ansiview/viewer.hpp"

#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"

#include <array>

namespace ansiview {

namespace {

constexpr std::uint8_t key_esc = 27;
constexpr std::uint8_t key_backspace = 8;
constexpr std::uint8_t end_of_text = 26;

}  // namespace

void show_ansi(const std::string& path) {
    console::clrscr();
    dos::handle h;
    if (!dos::open(path, dos::access_read | dos::share_compat, h).good()) return;
    std::array<char, 4096> buf;
    for (;;) {
        std::size_t got = 0;
        if (!dos::read(h, buf.data(), buf.size(), got).good() || got == 0) break;
        bool ended = false;
        for (std::size_t i = 0; i < got && !ended; ++i) {
            auto c = static_cast<std::uint8_t>(buf[i]);
            if (c == end_of_text) ended = true;  // a picture's trailing record stays unseen
            else console::dos_char_out(c);
        }
        if (ended) break;
    }
    dos::close(h);
}

void delete_file(const std::string& path) { dos::remove(path); }

void leave_screen() {
    console::window(1, 1, console::screen_columns(), console::screen_rows());
    console::textcolor(console::light_grey);
    console::textbackground(console::black);
    console::clrscr();
    console::flush();
}

int run() {
    console::clrscr();
    console::writeln_utf8("Ansi-Viewer V. 1.0");
    console::writeln_utf8("ANSI.SYS muß installiert sein !!");
    console::writeln_utf8("Nach jedem ANSI beliebige Taste drücken um fortzufahren...");
    console::writeln_utf8("ESC um zu beenden, Backspace um die Datei zu löschen.. :) !");
    console::write_utf8("Dateifilter: ");
    std::string filter = console::readln(255);

    dos::path_parts parts = dos::split_path(filter);
    // A filter without a directory searches the root of the drive, as it always did.
    if (parts.dir.empty() || (!dos::is_separator(parts.dir.back()) && parts.dir.back() != ':')) parts.dir += '\\';
    filter = parts.dir + parts.name + parts.ext;
    if (filter.size() > 255) filter.resize(255);

    dos::find_rec found;
    dos::status st = dos::find_first(filter, dos::attr_archive, found);
    bool shown = false;
    while (st.good()) {
        show_ansi(parts.dir + found.name);
        shown = true;
        console::gotoxy(1, 1);
        console::textcolor(console::white);
        console::write(found.name);
        std::uint8_t key = console::readkey();
        if (key == key_esc) break;
        if (key == key_backspace) delete_file(parts.dir + found.name);
        st = dos::find_next(found);
    }
    // The shell's prompt comes back on a cleared screen, not on top of the last picture.
    if (shown) leave_screen();
    return 0;
}

}  // namespace ansiview
