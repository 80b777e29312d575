// A small door for the tests: runs the terminal layer's operations named on its command line.
//
//   exitproc FILE      install an exit procedure of its own that appends "exitproc" to FILE
//   init N | port N    init_fossil(N) | set_port(N) and check_driver(N) without the lifecycle
//   bridge             the node bridge variant
//   farbe F B | locate X Y | window T B | cls | str X Y TEXT F B | char C | raw TEXT
//   await_carrier      until is_carriar (at most 20 s)
//   keys N FILE        N keys by get_key, their codes appended to FILE, one a line
//   wait_key N         wait_key(N)
//   online FILE        a caller online: get_key for ever inside the carrier jump; the jump's
//                      value goes to FILE
//   offline FILE       no caller ever online: inside the carrier jump, writes until the carrier
//                      is gone; the jump's value (0: no jump) goes to FILE
//   model FILE         the local screen's rows to FILE, one a line
//   ready FILE         create FILE
//   hold               sleep in the terminal layer for ever
//   busy MS            work for MS milliseconds without calling the terminal layer
//   sleep MS | exit N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/console.hpp"
#include "units/fossil/fossil.hpp"

namespace {

std::string exitproc_file;
void (*chained)() = nullptr;

void own_exitproc() {
    fossil::exitproc = chained;
    std::ofstream(exitproc_file, std::ios::app) << "exitproc\n";
}

void append(const std::string& file, const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; }

std::uint8_t num(const std::string& s) { return static_cast<std::uint8_t>(std::stoi(s)); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string& c = a[i];
        if (c == "exitproc") {
            exitproc_file = a[++i];
            chained = fossil::exitproc;
            fossil::exitproc = own_exitproc;
        } else if (c == "init") {
            fossil::init_fossil(num(a[++i]));
        } else if (c == "port") {
            std::uint8_t p = num(a[++i]);
            fossil::set_port(p);
            if (!fossil::check_driver(p)) return 3;
        } else if (c == "bridge") {
            fossil::use_variant(fossil::variant::node_bridge);
        } else if (c == "farbe") {
            std::uint8_t f = num(a[i + 1]), b = num(a[i + 2]);
            i += 2;
            fossil::setfarbe(f, b);
        } else if (c == "locate") {
            std::uint8_t x = num(a[i + 1]), y = num(a[i + 2]);
            i += 2;
            fossil::locate(x, y);
        } else if (c == "window") {
            std::uint8_t t = num(a[i + 1]), b = num(a[i + 2]);
            i += 2;
            fossil::set_window(t, b);
        } else if (c == "cls") {
            fossil::cls();
        } else if (c == "str") {
            std::uint8_t x = num(a[i + 1]), y = num(a[i + 2]);
            std::string text = a[i + 3];
            std::uint8_t f = num(a[i + 4]), b = num(a[i + 5]);
            i += 5;
            fossil::writestrxy(x, y, text, f, b);
        } else if (c == "char") {
            fossil::writechar(a[++i][0]);
        } else if (c == "raw") {
            fossil::send_str(a[++i]);
        } else if (c == "await_carrier") {
            for (int t = 0; t < 1000 && !fossil::is_carriar(); ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (c == "keys") {
            int count = std::stoi(a[i + 1]);
            std::string file = a[i + 2];
            i += 2;
            for (int k = 0; k < count; ++k) append(file, std::to_string(static_cast<std::uint8_t>(fossil::get_key())));
        } else if (c == "wait_key") {
            fossil::wait_key(static_cast<std::uint16_t>(std::stoi(a[++i])));
        } else if (c == "online") {
            std::string file = a[++i];
            std::int16_t v = my_dos::set_jump(fossil::yeah_lets_start, [] {
                fossil::was_carriar = true;
                for (;;) fossil::get_key();
            });
            fossil::was_carriar = false;
            append(file, std::to_string(v));
        } else if (c == "offline") {
            std::string file = a[++i];
            std::int16_t v = my_dos::set_jump(fossil::yeah_lets_start, [] {
                while (fossil::is_carriar()) {
                    fossil::writechar('.');
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                fossil::writechar('!');  // the carrier tests go on without a jump
            });
            append(file, std::to_string(v));
        } else if (c == "model") {
            std::string file = a[++i];
            std::ofstream out(file);
            for (int r = 1; r <= console::screen_rows(); ++r) out << console::row_text(r) << "\n";
        } else if (c == "ready") {
            // Appears only when complete, so a test that sees it finds the door past this step.
            const std::string file = a[++i];
            std::ofstream(file + ".new") << "ready\n";
            std::rename((file + ".new").c_str(), file.c_str());
        } else if (c == "hold") {
            for (;;) fossil::wait_sec(60);
        } else if (c == "busy") {
            // Works without touching the terminal layer, allocating all the while.
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(a[++i]));
            std::size_t n = 0;
            while (std::chrono::steady_clock::now() < end) n += std::string(100 + n % 50, 'x').size();
            if (n == 0) return 4;
        } else if (c == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a[++i])));
        } else if (c == "exit") {
            std::exit(std::stoi(a[++i]));
        } else {
            std::fprintf(stderr, "door: unknown step %s\n", c.c_str());
            return 2;
        }
    }
    return 0;
}
