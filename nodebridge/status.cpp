// What the sysop sees of the bridge: a row per port on a terminal, one line per event elsewhere.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "formats/cp437.hpp"
#include "nodebridge/bridge.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"

namespace nodebridge {

namespace {

// The status area follows the program's two lines: the box's own last event (a message sent
// out, a claim given back), a head, then one row per port, as far as the screen reaches.
constexpr int box_row = 3;
constexpr int head_row = 4;
constexpr std::size_t setting_width = 16, state_width = 15, counts_width = 15;

std::array<port_view, max_ports + 1> views;
bool on_screen = false;

std::string two(int n) {
    std::string s = std::to_string(n);
    return n < 10 ? "0" + s : s;
}

std::string clock_text() {
    dos::time_rec t = dos::get_time();
    return two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
}

const char* link_text(link_state s) {
    switch (s) {
    case link_state::up: return "verbunden";
    case link_state::down: return "getrennt";
    case link_state::stalled: return "nimmt nichts an";
    }
    return "";
}

std::string port_name(int k) { return "Port " + std::to_string(port[k]); }

std::string cell(std::string text, std::size_t width) {
    // Cut by characters, not bytes: the texts are UTF-8.
    std::size_t chars = 0, at = 0;
    while (at < text.size() && chars < width) {
        ++chars;
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    text.resize(at);
    return text + std::string(width - chars + 1, ' ');
}

// A row holds what fits before the screen's last column, so it never wraps into the next. A text
// from a frame may carry the glyphs of the codes the console carries out (bell, backspace, line
// feed, carriage return): they would move the cursor into another row, so they show as a dot.
void put_row(int row, const std::string& text) {
    if (row > console::screen_rows()) return;
    std::string shown = cp437::from_utf8(text);
    for (char& c : shown)
        if (c == '\a' || c == '\b' || c == '\n' || c == '\r') c = static_cast<char>(0xFA);
    const int columns = console::screen_columns();
    if (columns > 1 && shown.size() > static_cast<std::size_t>(columns - 1))
        shown.resize(static_cast<std::size_t>(columns - 1));
    console::gotoxy(1, row);
    console::clreol();
    console::write(shown);
}

void draw_head() {
    put_row(head_row, cell("Port", setting_width) + cell("Verbindung", state_width) +
                          cell("ein/aus/zu/verw", counts_width) + "letztes Ereignis");
}

void draw(int k) {
    const port_view& v = views[static_cast<std::size_t>(k)];
    const std::string counts = std::to_string(v.in) + "/" + std::to_string(v.out) + "/" + std::to_string(v.delivered) +
                               "/" + std::to_string(v.dropped);
    const std::string last = v.event.empty() ? std::string() : v.event_time + " " + v.event;
    const std::size_t used = setting_width + state_width + counts_width + 3;
    put_row(head_row + k, cell(std::to_string(port[k]) + " " + v.setting, setting_width) +
                              cell(link_text(v.state), state_width) + cell(counts, counts_width) +
                              cell(last, 79 - used));
    console::flush();
}

}  // namespace

void status_start() {
    on_screen = console::on_terminal();
    if (on_screen) draw_head();
    for (int k = 1; k <= ports; ++k) {
        port_view& v = views[static_cast<std::size_t>(k)];
        v = port_view{};
        const char* s = std::getenv(("ORBIT_COM" + std::to_string(port[k] + 1)).c_str());
        const char* conf = std::getenv("ORBIT_FOSSIL_CONF");
        v.setting = s ? s : conf ? std::string("aus ") + conf : "";
        if (on_screen) draw(k);
    }
}

void status_end() {
    if (!on_screen) return;
    // The shell's output goes on below the bridge's rows, not over them.
    const int last = std::min(head_row + ports, console::screen_rows());
    console::gotoxy(1, last);
    console::writeln();
    console::flush();
}

port_view& view(int k) { return views[static_cast<std::size_t>(k)]; }

void event(int k, const std::string& text) {
    const std::string at = clock_text();
    if (k >= 1 && k <= ports) {
        port_view& v = views[static_cast<std::size_t>(k)];
        v.event = text;
        v.event_time = at;
    }
    if (on_screen) {
        if (k >= 1 && k <= ports) draw(k);
        else {
            put_row(box_row, cell(at + " " + text, 79));
            console::flush();
        }
        return;
    }
    // Off a terminal (a service manager's log) every event is a line of its own.
    std::string line = at + " " + (k >= 1 && k <= ports ? port_name(k) + ": " : std::string()) + text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void counts_changed(int k) {
    if (on_screen && k >= 1 && k <= ports) draw(k);
}

}  // namespace nodebridge
