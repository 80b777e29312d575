// A chat copy without a screen for the fault runs: it chats with whoever is present, for ever.
//
//   chat_fault_peer SWAPFILE LINE OUTDIR
//
// Every 10 ms it offers each present line (its own included) the next token of its numbered
// stream, ";L.EEEEEEEE.NNNNNNNN|" (line, session in hex, number), keeping what finds no room in
// a bounded queue per line. What it receives from line p is appended to
// OUTDIR/r<LINE>.<SESSION>.from<p>, one file per session of this copy, as the chat would show it.
// OUTDIR/session<LINE> names the session once it has joined. It holds its line's lock like the
// chat; exit 4 when another copy holds it.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/swap.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "units/chat/chat.hpp"
#include "units/my_dos/my_dos.hpp"

namespace {

std::string outdir, session;

void serve() {
    formats::swap_typ own{};
    for (int round = 0; round < 64; ++round) {
        if (chat::read_swap(own, chat::own_line) != chat::seal::ours) return;
        if (own.count > 0) {
            const std::string name = outdir + "/r" + std::to_string(chat::own_line) + "." + session + ".from" +
                                     std::to_string(own.from_line);
            if (FILE* f = std::fopen(name.c_str(), "ab")) {
                std::fwrite(own.data, 1, own.count, f);
                std::fclose(f);
            }
            own.count = 0;
            chat::write_swap(own, chat::own_line);
            continue;
        }
        if (!chat::pull()) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    my_dos::start_up(my_dos::version::splitchat);
    chat::own_line = static_cast<std::uint8_t>(std::atoi(argv[2]));
    outdir = argv[3];
    if (!chat::open_swap(argv[1])) return 1;
    if (chat::claim_line() == chat::claim::taken) return 4;
    chat::join("peer " + std::to_string(chat::own_line));
    chat::start_watch();
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", chat::epoch);
    session = hex;
    {
        // The driver learns the session from here; written beside and renamed into place.
        const std::string name = outdir + "/session" + std::to_string(chat::own_line);
        if (FILE* f = std::fopen((name + ".new").c_str(), "w")) {
            std::fputs(hex, f);
            std::fclose(f);
            std::rename((name + ".new").c_str(), name.c_str());
        }
    }
    std::array<std::string, 5> queued{};
    unsigned long number = 0;
    std::int64_t next_token = 0;
    formats::swap_typ rec{};
    for (;;) {
        serve();
        const std::int64_t now = wait_clock::now_ms();
        if (now >= next_token) {
            next_token = now + 10;
            char token[32];
            std::snprintf(token, sizeof token, ";%d.%s.%08lu|", chat::own_line, hex, number++);
            for (std::uint8_t t = 1; t <= 4; ++t)
                if (chat::present(t, rec) && queued[t].size() < 4096) queued[t] += token;
        }
        for (std::uint8_t t = 1; t <= 4; ++t) {
            if (queued[t].empty()) continue;
            serve();
            chat::offer_result r = chat::offer(t, queued[t]);
            queued[t].erase(0, r.taken);
            if (r.gone) queued[t].clear();
        }
        chat::wait_for_change(10, false);
    }
}
