// What the sysop sees of the bridge: a row per port on a terminal, one line per event elsewhere.
#include <cstdio>
#include <cstdlib>

#include "nodebridge/bridge.hpp"
#include "platform/console/console.hpp"
#include "platform/dos/dos.hpp"

namespace nodebridge {

namespace {

// The rows of the status area follow the program's two lines and a blank one.
constexpr int first_row = 4;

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

void draw(int k) {
    const port_view& v = views[static_cast<std::size_t>(k)];
    std::string row = port_name(k) + " " + v.setting;
    row.resize(34, ' ');
    row += link_text(v.state);
    row.resize(50, ' ');
    row += "ein " + std::to_string(v.in) + " aus " + std::to_string(v.out) + " zu " + std::to_string(v.delivered) +
           " verw " + std::to_string(v.dropped);
    std::string last = v.event.empty() ? std::string() : v.event_time + " " + v.event;
    console::gotoxy(1, first_row + 2 * (k - 1));
    console::clreol();
    console::write_utf8(row.substr(0, 79));
    console::gotoxy(3, first_row + 2 * (k - 1) + 1);
    console::clreol();
    console::write_utf8(last.substr(0, 77));
    console::flush();
}

}  // namespace

void status_start() {
    on_screen = console::on_terminal();
    for (int k = 1; k <= ports; ++k) {
        port_view& v = views[static_cast<std::size_t>(k)];
        v = port_view{};
        const char* s = std::getenv(("ORBIT_COM" + std::to_string(port[k] + 1)).c_str());
        v.setting = s ? s : "";
        if (on_screen) draw(k);
    }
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
