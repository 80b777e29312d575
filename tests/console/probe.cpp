// A small program on the console stand-in, driven by the console tests in a real terminal.
#include "formats/cp437.hpp"
#include "platform/console/console.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Runs one console scenario per process: main takes the mode from its first argument, makes the
// console calls for it and reports through the screen, a file or the exit code. Most of the modes
// that paint something then wait in readkey, so the picture stands until a key comes. Text goes to
// the console as code page 437 bytes, and hex shows a string as its bytes, so what a line read
// really holds can be checked without a conversion. The draw function paints a fixed picture,
// which its mode then writes out from the model.
std::string hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        // Two digits and the terminating zero fit the buffer. The loop variable is unsigned, so
        // 0x81 prints as 81 and is not sign-extended to FFFFFF81.
        std::snprintf(buf, sizeof buf, "%02X", c);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

// Colours, windows, scrolling inside them, clearing: the terminal must end up as the model.
void draw() {
    console::textbackground(console::blue);
    console::clrscr();
    console::textcolor(console::yellow);
    console::writeln("Kopfzeile \x84\x94\x81 \x01\x02\x03");
    console::window(1, 5, 80, 10);
    console::textbackground(console::black);
    console::textcolor(console::light_green);
    for (int i = 1; i <= 14; ++i) console::writeln("Zeile im breiten Fenster " + std::to_string(i));
    console::window(20, 12, 60, 20);
    console::textbackground(console::red);
    console::clrscr();
    console::textcolor(console::white);
    // There is no line end in this text, so it moves down only by wrapping at the window's 41
    // columns. Its 261 characters need seven of the nine rows.
    for (int i = 1; i <= 30; ++i) console::write("schmal" + std::to_string(i) + " ");
    // Rows 23 and 25 below lie outside the last window, which ended at row 20, so the full screen
    // is set again first.
    console::window(1, 1, 80, 25);
    console::gotoxy(70, 2);
    console::textbackground(console::black);
    console::textcolor(console::light_cyan);
    console::write("rechts");
    console::gotoxy(5, 23);
    console::write("ABCDEFGH");
    console::gotoxy(7, 23);
    // The letters began at column 5, so clearing from column 7 leaves "AB" and removes the rest.
    console::clreol();
    console::gotoxy(1, 25);
    console::write("unten");
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "keys") {
        console::writeln("ready");
        // n counts calls of readkey, not keys: a cursor key takes two calls, so Up gives "k=0 #1"
        // and "k=72 #2".
        for (int n = 1;; ++n) {
            auto k = console::readkey();
            console::writeln("k=" + std::to_string(k) + " #" + std::to_string(n));
            if (k == 'q') break;
        }
        console::writeln("done");
    } else if (mode == "line") {
        console::write("Name: ");
        std::string s = console::readln(10);
        console::writeln("hex: " + hex(s));
    } else if (mode == "hold" || mode == "hold_exit" || mode == "hold_throw") {
        console::textcolor(console::light_red);
        console::writeln("holding");
        // The temporary stream is closed at the end of this statement, so the pid is on disk
        // before the program starts to wait.
        if (argc > 2) std::ofstream(argv[2]) << getpid() << "\n";
        console::readkey();
        // std::exit skips the destructors of main's locals, and the exception below ends in
        // std::terminate, so neither way passes through main's return.
        if (mode == "hold_exit") std::exit(3);
        if (mode == "hold_throw") throw std::runtime_error("nicht gefangen");
    } else if (mode == "two_lines") {
        std::string first = console::readln(10);
        std::string second = console::readln(10);
        console::writeln("first: " + hex(first));
        console::writeln("second: " + second);
    } else if (mode == "long_step") {
        // A line, then a long step that does not touch the console, until the test ends it.
        console::textcolor(console::light_green);
        const std::string how = argc > 2 ? argv[2] : "";
        console::writeln("Schritt 1 fertig");
        if (how == "group") {
            // The braces end this object's life after the third line, before the text without a
            // line end is written.
            console::lines_together group;
            for (int i = 1; i <= 3; ++i) console::writeln("Gruppe " + std::to_string(i) + " fertig");
        }
        console::write("Schritt 2 ohne Zeilenende");
        if (how == "flush") console::flush();
        for (;;) ::sleep(1);
    } else if (mode == "draw") {
        draw();
        console::flush();
        std::ofstream out(argv[2], std::ios::binary);
        for (int r = 1; r <= console::screen_rows(); ++r) {
            out << cp437::to_utf8(console::row_text(r)) << "\n";
        }
        // The second half of the file: one line for each row, with 80 attributes as two hex digits
        // each. With 25 rows the file has 50 lines, the texts first.
        for (int r = 1; r <= console::screen_rows(); ++r) {
            for (int c = 1; c <= console::screen_columns(); ++c) {
                out << hex(std::string(1, static_cast<char>(console::cell_at(c, r).attr))) << (c < 80 ? " " : "\n");
            }
        }
        // Closed before the wait, so that a reader finds the whole file while the picture is still
        // up.
        out.close();
        console::readkey();
    } else if (mode == "picture") {
        std::ifstream in(argv[2], std::ios::binary);
        // get takes every byte, blanks and line ends too, where >> would skip them. The cast keeps
        // bytes above 0x7F from turning negative.
        for (char c; in.get(c);) console::dos_char_out(static_cast<std::uint8_t>(c));
        console::delay(300);  // whatever the terminal answers has arrived by now
        console::gotoxy(1, 5);
        console::writeln(console::keypressed() ? "eine Taste" : "keine Taste");
        console::readkey();
    } else if (mode == "detached" || mode == "late_detached") {
        if (mode == "late_detached") console::writeln("vorher");
        console::detach_from_stdio();
        console::writeln("lokal");
        int k = console::readkey();
        console::writeln("k=" + std::to_string(k));
        console::flush();
        int r = console::cursor_row();
        // The two lines written stand just above the cursor's row in the model. Only if both are
        // there does the key's code become the exit status, as 120 for x; otherwise it is 1.
        return console::row_text(r - 2).rfind("lokal", 0) == 0 && console::row_text(r - 1).rfind("k=", 0) == 0 ? k : 1;
    } else if (mode == "where") {
        console::writeln("here");
    } else if (mode == "pipe") {
        console::keypressed();  // the keyboard in raw mode, while the output goes to a pipe
        // With 10 ms after each line the loop lasts at least ten seconds, long enough for a reader
        // to close the pipe. Status 3 means that the program outlived it.
        for (int i = 0; i < 1000; ++i) {
            console::writeln("Zeile " + std::to_string(i));
            console::delay(10);
        }
        return 3;
    } else if (mode == "short") {
        console::clrscr();
        for (int i = 1; i <= 20; ++i) console::writeln("Zeile " + std::to_string(i));
        console::readkey();
    } else if (mode == "narrow") {
        std::string wide;
        // Exactly 80 characters fill a row, so the line end after them leaves row 2 empty and
        // "zweite" stands on row 3.
        for (int i = 0; i < 8; ++i) wide += "0123456789";
        console::writeln(wide);
        console::writeln("zweite");
        console::gotoxy(70, 3);
        console::write("rechts");
        console::gotoxy(1, 4);
        console::write("links");
        console::readkey();
    } else if (mode == "batches") {
        // COUNT lines in groups of 128, as one batch each ("batch"), as one text each ("text")
        // or line by line ("lines"); "window" writes them in a text window below a head line,
        // coloured, "long" fills them up to 75 columns, "umlaut" ends every third with an umlaut,
        // "cr" writes a text and a carriage return before them. The final screen and every line
        // are compared between the ways.
        const int count = std::atoi(argv[2]);
        const std::string how = argv[3];
        const std::string form = argc > 4 ? argv[4] : "";
        const bool in_window = form == "window";
        if (in_window) {
            console::writeln("Kopf");
            console::window(1, 3, 80, 20);
            console::textcolor(console::yellow);
            console::textbackground(console::blue);
        }
        if (form == "cr") console::write("vorab\r");
        std::vector<std::string> group;
        for (int i = 1; i <= count; ++i) {
            group.push_back("Stapel " + std::to_string(i));
            if (form == "long") group.back().resize(75, '.');  // nearly a row, wider than a narrow terminal
            if (form == "umlaut" && i % 3 == 0) group.back() += " \x84";
            // A group goes out when it has 128 lines or the last line is in it: 700 lines make
            // five full groups and one of 60.
            if (group.size() < 128 && i < count) continue;
            if (how == "batch") {
                console::writeln_batch(group);
            } else if (how == "text") {
                std::string text;
                for (const auto& line : group) text += line + "\n";
                console::writeln_lines(text);
            } else {
                for (const auto& line : group) console::writeln(line);
            }
            group.clear();
        }
        console::write("fertig");
        console::readkey();
    } else if (mode == "rows") {
        for (int i = 1; i <= 30; ++i) console::writeln("Zeile " + std::to_string(i));
        console::readkey();
        console::clrscr();
        console::writeln("Kopf");
        console::readkey();
        for (int i = 1; i <= 30; ++i) console::writeln("Neu " + std::to_string(i));
        console::write("Ende");
        console::readkey();
    } else if (mode == "plain") {
        console::clrscr();
        console::textcolor(console::yellow);
        // The literal is split because a hex escape takes in every hex digit that follows, and the
        // "e" would become part of \xE1.
        console::write(
            "Gr\x81\xE1"
            "e \x01");
        console::gotoxy(10, 10);
        console::writeln(" und mehr");
        console::write_char(7);
        console::write_char(8);
        console::write("a\r\nb\nc\rd");
        console::writeln();
        for (unsigned char c : std::string("\x1b[1;31mrot\x1b[0m\x1b"
                                           "x\r\n"))
            console::dos_char_out(c);
        console::write("Dateifilter: ");
        std::string f = console::readln();
        console::writeln("[" + f + "]");
        // The order of these calls matters. With one "x" left after the line they print more,
        // k=120, none, ended and k=27, so a key read past the end counts as ESC.
        console::writeln(console::input_ended() ? "ended" : "more");
        auto k = console::readkey();
        console::writeln("k=" + std::to_string(k));
        console::writeln(console::keypressed() ? "pressed" : "none");
        console::writeln(console::input_ended() ? "ended" : "more");
        console::writeln("k=" + std::to_string(console::readkey()));
    } else {
        std::fprintf(stderr, "probe keys|line|hold|hold_exit|draw FILE|where|rows|pipe|plain\n");
        return 2;
    }
    return 0;
}
