// The node bridge's run: the SHARE check, the command line, the attach, the screen and the loop until ESC.
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "formats/cp437.hpp"
#include "nodebridge/bridge.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "platform/dos/dos.hpp"
#include "platform/fossil/fossil_driver.hpp"
#include "platform/memory/memory.hpp"
#include "platform/console/console.hpp"
#include "units/c_fos/c_fos.hpp"
#include "units/fossil/fossil.hpp"
#include "units/multi/multi.hpp"
#include "units/my_dos/my_dos.hpp"

namespace nodebridge {

namespace {

constexpr char esc = 27;
constexpr std::int64_t kernel_look_ms = 1000;

int usage(const command_line& cl) {
    if (!cl.reason.empty()) console::writeln_utf8(cl.reason);
    console::writeln(usage_line);
    console::flush();
    return 2;
}

// A wait in seconds from a setting, shortening the built-in one only.
std::chrono::milliseconds wait_setting(const char* name, std::chrono::milliseconds built_in) {
    const char* s = std::getenv(name);
    if (!s || !*s) return built_in;
    char* end = nullptr;
    double seconds = std::strtod(s, &end);
    auto ms = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
    if (*end != '\0' || !(seconds > 0) || ms.count() < 1 || ms > built_in) {
        console::writeln_utf8(std::string(name) + ": ungültig, es gilt " +
                              my_dos::int2str(static_cast<std::int32_t>(built_in.count() / 1000)) + " s");
        return built_in;
    }
    return ms;
}

// One bridge per mailbox: a second would fight the first over the bridge slot. The first
// holds the update lock of "nodebridge.pid" in the mail directory for its whole run (the lock
// goes with its process, however it ends) and keeps its process number there for the sysop.
void only_bridge(const std::string& mail_dir) {
    const std::string path = mail_dir + "nodebridge.pid";
    static dos::handle h = 0;
    const auto mode = static_cast<std::uint8_t>(dos::access_read_write | dos::share_deny_none);
    dos::status st = dos::retry_while_held([&] { return dos::open(path, mode, h); });
    if (st.error == dos::file_not_found) {
        if (dos::retry_while_held([&] { return dos::create(path, 0, h); }).good()) dos::close(h);
        st = dos::retry_while_held([&] { return dos::open(path, mode, h); });
    }
    // A mail directory that cannot be used is told by the attach that follows, as ever.
    if (!st.good()) return;
    if (dos::lock_for_update(h, path, false).held) {
        char pid[32] = {};
        std::size_t done = 0;
        dos::read_at(h, 0, pid, sizeof pid - 1, done);
        std::string who(pid, done);
        while (!who.empty() && (who.back() == ' ' || who.back() == '\n')) who.pop_back();
        multi::fatal("Für diese Mailbox läuft schon eine Nodebridge" +
                     (who.empty() ? std::string() : " (PID " + who + ")") + " !");
    }
    std::string mine = std::to_string(::getpid());
    mine.resize(20, ' ');
    mine += '\n';
    std::size_t done = 0;
    dos::write_at(h, 0, mine.data(), mine.size(), done);
}

}  // namespace

std::string box_name_setting(const char* setting) {
    std::string name = setting ? cp437::from_utf8(setting) : std::string();
    if (name.empty()) return default_box;
    return name.substr(0, box_name_capacity);
}

command_line read_command_line(int argc, char** argv) {
    command_line cl;
    const int given = argc - 1;
    if (given < 3 || std::string_view(argv[1]) == "0") return cl;
    const std::int32_t count = my_dos::str2int(argv[1]);
    if (count > max_ports) {
        cl.reason = "Höchstens " + my_dos::int2str(max_ports) + " Ports !";
        return cl;
    }
    if (count < 0) {
        cl.reason = "Die Anzahl der Ports darf nicht negativ sein !";
        return cl;
    }
    if (count + 2 > given) {
        cl.reason = "Fehlerhafte Anzahl von Argumenten !!!";
        return cl;
    }
    std::set<std::int32_t> seen;
    for (int a = 1; a <= count; ++a) {
        const std::int32_t p = my_dos::str2int(argv[a + 1]);
        if (p < 0 || p > 0x7FFF) {
            cl.reason = std::string("Fehlerhafte Portnummer: ").append(argv[a + 1]);
            return cl;
        }
        // The same port twice would hand every frame straight back to the box it came from.
        if (!seen.insert(p).second) {
            cl.reason = "Port " + my_dos::int2str(p) + " ist doppelt angegeben !";
            return cl;
        }
        cl.port[static_cast<std::size_t>(a)] = static_cast<std::int16_t>(p);
    }
    cl.ports = static_cast<std::int16_t>(count);
    cl.mailbox_dir = cp437::from_utf8(argv[count + 2]);
    cl.result = command_line::verdict::run;
    return cl;
}

int run(int argc, char** argv) {
    my_dos::start_up(my_dos::version::nodebridge);
    fossil::use_variant(fossil::variant::node_bridge);
    // Links between boxes come back by themselves: a lost tcp-connect dials again, a tcp-listen
    // port takes the newer connection, a pty made anew is opened again.
    fossil_driver::serve_lines_as(fossil_driver::line_use::link);
    multi::start_up(multi::version::older);

    command_line cl = read_command_line(argc, argv);
    if (cl.result != command_line::verdict::run) return usage(cl);
    ports = cl.ports;
    port = cl.port;
    this_box = box_name_setting(std::getenv("ORBIT_BOX_NAME"));
    // The box part of an address ends at its first "@", so such a name would never match.
    if (this_box.find('@') != std::string::npos) {
        console::writeln("ORBIT_BOX_NAME darf kein @ enthalten !");
        console::flush();
        return 2;
    }
    frame_wait = wait_setting("ORBIT_NODEBRIDGE_FRAME_WAIT", frame_wait);
    slot_wait = wait_setting("ORBIT_NODEBRIDGE_SLOT_WAIT", slot_wait);

    // Before the attach, which empties the bridge slot: a second bridge takes nothing from the first.
    only_bridge(cl.mailbox_dir + "\\mail\\");
    multi::init_nodebridge(cl.mailbox_dir, m_path);
    stall_wait = wait_setting("ORBIT_NODEBRIDGE_STALL_WAIT", stall_wait);
    // A port without a driver would answer every poll with what the last call left in the
    // registers, and the bridge would read frames out of nothing.
    for (int k = 1; k <= ports; ++k)
        if (!c_fos::driver_answers(port[k]))
            multi::fatal("Kein Fossil-Treiber für Port " + my_dos::int2str(port[k]) + " installiert !");

    console::clrscr();
    console::writeln("Nodebridge aktiv !");
    console::writeln("Ende mit ESC");
    console::flush();
    status_start();
    event(0, "gestartet, Box " + cp437::to_utf8(this_box));

    c = 0;
    std::int64_t next_look = wait_clock::now_ms();
    std::int64_t end_by = 0;
    for (;;) {
        // A board whose kernel has ended is nobody's: frames delivered into it would reach no
        // one, and a kernel started anew has a board of its own. A claim left on the board by
        // a writer that was killed is given back.
        if (wait_clock::now_ms() >= next_look) {
            if (!memory::owner_alive()) multi::fatal("KERNEL.EXE noch nicht resident geladen !!!");
            release_orphaned_claims();
            next_look = wait_clock::now_ms() + kernel_look_ms;
        }
        bool busy = handle_link();
        if (c != esc && console::keypressed()) {
            c = static_cast<char>(console::readkey());
            // An extended key is a 0 and its code; the code is no key of its own.
            if (c == 0) console::readkey();
            busy = true;
            // ESC takes effect after the pass: a frame half received completes within its
            // wait, and frames queued go out (or are dropped as their port's rules say).
            if (c == esc) end_by = wait_clock::now_ms() + (frame_wait + stall_wait).count();
        }
        if (c == esc && (!work_in_hand() || wait_clock::now_ms() >= end_by)) break;
        if (busy) continue;
        // At rest each look at the bridge slot is a memory read after one wait; the ports are
        // served when the wait says they have something, and once a second in any case.
        while (!wait_for_work(c != esc) && !pass_due() && wait_clock::now_ms() < next_look) {
        }
    }
    event(0, "beendet");
    status_end();
    return 0;
}

}  // namespace nodebridge
