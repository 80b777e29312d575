// A program on one mailbox line, for the board tests: attaches to the kernel and serves the pop-up.
//
//   board_line attach MAILBOX_DIR                 the node bridge's attach, then the board's address
//   board_line older MAILBOX_DIR LINE on|off MS   the older pop-up on LINE, its caller on COM1
//   board_line newer LINE on|off MS [fresh]       the newer pop-up, board file from ORBIT_BOARD_FILE;
//                                                 fresh: no colour set before it
//
// The pop-up modes keep the local screen in the model, wait for the caller's terminal, poll the
// carrier (the point at which a program on a line serves the board) until a message was shown or
// MS milliseconds have passed, and then report what the local screen shows at row 12 and where the cursor is.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "formats/cp437.hpp"
#include "platform/console/console.hpp"
#include "units/fossil/fossil.hpp"
#include "units/multi/multi.hpp"

namespace {

using clock = std::chrono::steady_clock;

// The caller's terminal opens the line some time after the program starts.
bool wait_for_caller() {
    auto end = clock::now() + std::chrono::seconds(20);
    while (!fossil::is_carriar()) {
        if (clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void serve(std::uint8_t line, bool ready, int ms) {
    auto end = clock::now() + std::chrono::milliseconds(ms);
    console::gotoxy(5, 3);
    multi::netz_user = line;
    multi::multi_ready = ready;
    while (clock::now() < end && (multi::h_str.empty() || multi::at_work)) {
        fossil::is_carriar();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string row = console::row_text(multi::popup_row);
    std::size_t first = row.find_first_not_of(' '), last = row.find_last_not_of(' ');
    if (first == std::string::npos) {
        std::printf("row12=\n");
    } else {
        std::printf("row12=%s\ncolumn=%zu\nattr=%02X\n", cp437::to_utf8(row.substr(first, last - first + 1)).c_str(),
                    first + 1, unsigned{console::cell_at(static_cast<int>(first + 1), multi::popup_row).attr});
    }
    std::printf("cursor=%d,%d\n", console::wherex(), console::wherey());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    if (mode == "attach") {
        my_dos::start_up(my_dos::version::nodebridge);
        multi::start_up(multi::version::older);
        std::string m_path;
        multi::init_nodebridge(cp437::from_utf8(argv[2]), m_path);
        std::printf("Board bei %04X:%04X\n", unsigned{multi::multitasker.segment}, unsigned{multi::multitasker.offset});
        return 0;
    }
    if (mode == "older" && argc == 6) {
        my_dos::start_up(my_dos::version::nodebridge);
        fossil::use_variant(fossil::variant::node_bridge);
        multi::start_up(multi::version::older);
        console::detach_from_stdio();
        std::string m_path;
        multi::init_nodebridge(cp437::from_utf8(argv[2]), m_path);
        if (!wait_for_caller()) return 1;
        serve(static_cast<std::uint8_t>(std::stoi(argv[3])), std::string(argv[4]) == "on", std::stoi(argv[5]));
        return 0;
    }
    if (mode == "newer" && (argc == 5 || argc == 6)) {
        my_dos::start_up(my_dos::version::splitchat);
        multi::start_up(multi::version::newer);
        console::detach_from_stdio();
        fossil::init_fossil(1);
        if (!wait_for_caller()) return 1;
        if (argc == 5) fossil::setfarbe(15, 1);  // the colours the pop-up has to give back
        serve(static_cast<std::uint8_t>(std::stoi(argv[2])), std::string(argv[3]) == "on", std::stoi(argv[4]));
        std::printf("keys_left=%d\n", fossil::key_avail() ? 1 : 0);
        return 0;
    }
    return 2;
}
