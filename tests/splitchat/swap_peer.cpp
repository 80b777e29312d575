// A copy of the chat's delivery without a screen, for the stress test: sends bursts to its peers and writes down what it receives.
//
//   swap_peer SWAPFILE LINE PEERS MESSAGES BURST SLOW_US OUTDIR [STALL_MS]
//
// PEERS are the lines to send to (this one's own included, as the chat does), MESSAGES the number
// of numbered messages for each, sent BURST messages at a time. A slow receiver (SLOW_US above 0)
// waits SLOW_US microseconds before it marks each inbox as shown and takes at most 500 bytes at
// a time, so it falls behind; one with SLOW_US below 0 joins and takes nothing at all. What comes
// from line p is appended to OUTDIR/from<p>.to<LINE>; a "#" ends each sender's stream. Exit 0
// when every peer's stream has ended (a peer given up after STALL_MS without taking anything, or
// one that has left, needs no end), 3 when that takes longer than 240 seconds. OUTDIR/waits<LINE>
// tells how often a sender found no room and waited. With SWAP_PEER_UNMARKED set it holds no
// lock for its line and leaves its records unmarked, as copies without locks do.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/swap.hpp"
#include "units/chat/chat.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

std::vector<std::uint8_t> peers;
std::string outdir;
long slow_us = 0;
std::vector<bool> ended(5, false);
time_t deadline = 0;
long waits = 0;  // times a sender found no room

void check_deadline() {
    if (time(nullptr) > deadline) {
        std::fprintf(stderr, "line %d: no end in time\n", chat::own_line);
        std::exit(3);
    }
}

// Shows (writes down) the inbox and takes the next sender's text in, until nothing is waiting.
void serve() {
    formats::swap_typ own{};
    for (;;) {
        chat::read_swap(own, chat::own_line);
        if (own.count > 0) {
            std::string name = outdir + "/from" + std::to_string(own.from_line) + ".to" + std::to_string(chat::own_line);
            FILE* f = std::fopen(name.c_str(), "ab");
            std::fwrite(own.data, 1, own.count, f);
            std::fclose(f);
            for (std::size_t i = 0; i < own.count; ++i)
                if (own.data[i] == '#') ended[own.from_line] = true;
            if (slow_us) usleep(static_cast<useconds_t>(slow_us));
            own.count = 0;
            chat::write_swap(own, chat::own_line);
            continue;
        }
        // A slow receiver also takes its text in small pieces.
        if (!chat::pull(0, slow_us ? 500 : chat::text_room)) return;
    }
}

void deliver(std::uint8_t t, std::string_view rest) {
    while (!rest.empty()) {
        check_deadline();
        serve();
        chat::offer_result r = chat::offer(t, rest);
        rest.remove_prefix(r.taken);
        if (rest.empty() || r.gone) return;
        ++waits;
        chat::wait_for_change(50, false);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 && argc != 9) return 2;
    if (argc == 9) chat::stall_ms = std::atol(argv[8]);
    my_dos::start_up(my_dos::version::splitchat);
    chat::own_line = static_cast<std::uint8_t>(std::atoi(argv[2]));
    for (const char* p = argv[3]; *p; ++p) peers.push_back(static_cast<std::uint8_t>(*p - '0'));
    const int messages = std::atoi(argv[4]);
    const int burst = std::atoi(argv[5]);
    slow_us = std::atol(argv[6]);
    outdir = argv[7];
    deadline = time(nullptr) + 240;
    if (!chat::open_swap(argv[1])) return 1;
    // SWAP_PEER_UNMARKED: a copy that knows nothing of the presence locks.
    if (!std::getenv("SWAP_PEER_UNMARKED") && chat::claim_line() == chat::claim::taken) return 4;
    chat::join("peer " + std::to_string(chat::own_line));
    chat::start_watch();

    // A peer that takes nothing (SLOW_US below 0) only joins and then hangs, as a copy that is
    // stopped or killed would.
    if (slow_us < 0)
        for (;;) pause();

    // Everybody first takes part, as the chat's windows would show them.
    formats::swap_typ rec{};
    for (;;) {
        check_deadline();
        bool all = true;
        for (auto p : peers) all = all && chat::present(p, rec);
        if (all) break;
        chat::wait_for_change(50, false);
    }

    for (int m = 0; m < messages; m += burst) {
        std::string text;
        for (int i = m; i < messages && i < m + burst; ++i)
            text += std::to_string(chat::own_line) + ":" + std::to_string(i) + (i % 7 == 0 ? "\r" : " ");
        for (auto t : peers) deliver(t, text);
    }
    for (auto t : peers) deliver(t, "#");

    // A peer that has left wrote its last text before its state 2, so its absence is read
    // first and its inbox taken after it: the other order loses what it sent just before leaving.
    for (;;) {
        check_deadline();
        std::vector<bool> absent(5, false);
        for (auto p : peers) absent[p] = !chat::present(p, rec);
        serve();
        bool all = true;
        for (auto p : peers) all = all && (ended[p] || absent[p]);
        if (all) break;
        chat::wait_for_change(200, false);
    }
    chat::leave();
    FILE* f = std::fopen((outdir + "/waits" + std::to_string(chat::own_line)).c_str(), "w");
    std::fprintf(f, "%ld\n", waits);
    std::fclose(f);
    return 0;
}
