// splitchat's chat loop: presence, keys, sending, the wait between passes and the lost caller.
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/swap.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "splitchat/splitchat.hpp"
#include "units/chat/chat.hpp"
#include "units/fossil/fossil.hpp"
#include "units/multi/multi.hpp"
#include "units/my_dos/my_dos.hpp"

namespace splitchat {

namespace {

constexpr int idle_polls = 20;
constexpr int batch_limit = 15;

long seconds_now() { return static_cast<long>(wait_clock::now_ms() / 1000); }

long carrier_grace() {
    const char* s = std::getenv("ORBIT_CARRIER_SECONDS");
    if (s && *s) {
        long v = std::strtol(s, nullptr, 10);
        if (v > 0) return v;
    }
    return 60;
}

bool taken_key(std::uint8_t c) {
    if (c >= 20 && c <= 126) return true;
    switch (c) {
    case 8: case 13: case 129: case 132: case 142: case 148: case 153: case 154: case 225:
        return true;
    default:
        return false;
    }
}

// Shows what waits in the own inbox, taking the next sender's text in when it is empty, until
// nothing is left (or, with `only`, nothing of that line).
void serve_inbox(std::uint8_t only = 0) {
    formats::swap_typ own{};
    for (;;) {
        chat::read_swap(own, own_line);
        if (own.count > 0) {
            show_text();
            continue;
        }
        if (!chat::pull(only)) return;
    }
}

void deliver(std::uint8_t t, std::string_view rest) {
    while (!rest.empty()) {
        fossil::is_carriar();
        serve_inbox();
        chat::offer_result r = chat::offer(t, rest);
        rest.remove_prefix(r.taken);
        if (rest.empty() || r.gone) return;
        // The receiver has no room yet: wait for it to take what it has, serving our own inbox.
        console::flush();
        chat::wait_for_change(50, false);
    }
}

// However the program ends (a signal from the mailbox, say), a copy that has joined leaves, so the
// others do not keep a window for it and wait for it to take their text.
bool joined = false;
void (*chained_exit)() = nullptr;

void leave_at_exit() {
    fossil::exitproc = chained_exit;
    if (joined) {
        joined = false;
        chat::leave();
    }
}

}  // namespace

void send_text(const std::string& s) {
    std::array<bool, 5> done{};
    for (int i = 1; i <= 4; ++i) {
        std::uint8_t t = win_line[i];
        // A line shown twice (under an old and a new name) gets the text once.
        if (t == 0 || done[t]) continue;
        done[t] = true;
        deliver(t, s);
    }
}

void check_users() {
    formats::swap_typ rec{};
    int n = 0;
    bool renamed = false;
    for (std::uint8_t p = 1; p <= 4; ++p) {
        if (!chat::present(p, rec)) continue;
        ++n;
        for (int i = 1; i <= 4; ++i)
            if (win_line[i] == p && win_name[i] != rec.name.str()) renamed = true;
    }
    if (n == shown && !renamed) return;
    // What a leaving participant sent last is shown in its window before the window goes.
    for (int i = 1; i <= 4; ++i) {
        std::uint8_t p = win_line[i];
        if (p != 0 && p != own_line && !chat::present(p, rec)) serve_inbox(p);
    }
    new_layout();
}

void get_input() {
    if (!fossil::key_avail()) return;
    std::string batch;
    int taken = 0, idle = 0;
    std::uint8_t last = 0;
    while (idle < idle_polls) {
        if (!fossil::key_avail()) {
            ++idle;
            continue;
        }
        last = static_cast<std::uint8_t>(fossil::get_key());
        ++activity;
        if (!taken_key(last)) break;
        batch += static_cast<char>(last);
        if (++taken == batch_limit) break;
    }
    if (!batch.empty()) send_text(batch);
    if (last >= 'a' && last <= 'z') last = static_cast<std::uint8_t>(last - 32);
    if (last == 24) {
        quit = true;
    } else if (last >= 1 && last <= 4) {
        std::uint8_t p = hot_line[last];
        if (p != 0) {
            formats::swap_typ rec{};
            chat::read_swap(rec, p);
            send_text(rec.name.str() + ": ");
        }
    }
}

void start_chat() {
    allocate_buffers();
    bar = std::string(27, static_cast<char>(178)) + std::string(26, static_cast<char>(177)) +
          std::string(26, static_cast<char>(176));
    win_line.fill(0);
    for (auto& n : win_name) n.clear();
    hot_line.fill(0);
    shown = 0;
    quit = false;

    chat::join(user_name);
    joined = true;
    chained_exit = fossil::exitproc;
    fossil::exitproc = leave_at_exit;
    chat::start_watch();
}

void end_chat() {
    if (joined) {
        joined = false;
        chat::leave();
    }
    free_buffers();
}

void chat() {
    start_chat();
    const long grace = carrier_grace();
    long carrier_seen = seconds_now();
    while (!quit) {
        const unsigned long before = activity;
        check_users();
        get_input();
        serve_inbox();
        if (quit) break;
        // A caller gone for good would leave a window nobody types in: after the grace the copy
        // leaves as Ctrl-X would.
        if (fossil::is_carriar()) {
            carrier_seen = seconds_now();
        } else if (seconds_now() - carrier_seen >= grace) {
            send_text(std::string(1, static_cast<char>(24)));
            break;
        }
        if (fossil::key_avail()) continue;
        console::flush();
        chat::wait_for_change(1000, activity == before);
    }
    end_chat();
}

int run(int argc, char** argv) {
    my_dos::start_up(my_dos::version::splitchat);
    multi::start_up(multi::version::newer);
    read_params(argc, argv);
    fossil::init_fossil(port);
    chat();
    return 0;
}

}  // namespace splitchat
