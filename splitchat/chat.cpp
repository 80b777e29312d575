// splitchat's chat loop: presence, keys, sending, the wait between passes and the lost caller.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/cp437.hpp"
#include "formats/swap.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "platform/console/console.hpp"
#include "platform/fossil/fossil_driver.hpp"
#include "splitchat/splitchat.hpp"
#include "units/chat/chat.hpp"
#include "units/fossil/fossil.hpp"
#include "units/multi/multi.hpp"
#include "units/my_dos/my_dos.hpp"

namespace splitchat {

namespace {

constexpr int batch_limit = 15;
constexpr int mend_every_ms = 1000;
constexpr int held_retry_ms = 10;

long seconds_now() { return static_cast<long>(wait_clock::now_ms() / 1000); }

long carrier_grace() {
    const char* s = std::getenv("ORBIT_CARRIER_SECONDS");
    if (s && *s) {
        long v = std::strtol(s, nullptr, 10);
        if (v > 0) return v;
    }
    return 60;
}

// A key outside the byte codes: a cursor or function key (its whole escape sequence, or the
// local keyboard's 0 and scan code) or a lone ESC. It is never taken; it ends the batch.
constexpr int other_key = 0x100;
// Text waiting for a line that had no room for it yet, oldest first. A receiver that falls
// behind (or is stopped) keeps only its own text back, never the others'.
constexpr std::size_t outgoing_limit = 64 * 1024;
std::array<std::string, windows + 1> outgoing{};
unsigned long outgoing_dropped = 0;
// A caller types (pastes) faster than a receiver that is still taking shows it: the copy takes
// no more keys while such a receiver is this far behind, so the line holds the caller back and
// nothing is dropped. A receiver that has taken nothing for a while (one that is stopped) holds
// nobody up: what it cannot take waits for it up to the limit above.
constexpr std::size_t behind_limit = 16 * 1024;
constexpr std::int64_t moving_ms = 2000;
std::array<std::int64_t, windows + 1> last_taken_ms{};
constexpr int behind_retry_ms = 20;

bool taken_key(int c) {
    if (c >= first_text_key && c <= last_text_key) return true;
    switch (c) {
    case key_backspace:
    case key_return:
    case 129:
    case 132:
    case 142:
    case 148:
    case 153:
    case 154:
    case 225: return true;
    default: return false;
    }
}

bool line_has_byte() { return fossil::char_ready(); }

// The next byte from the line within wait_ms, or -1. The bytes of one key's sequence arrive
// together; a key sent alone has nothing behind it.
int line_byte_within(int wait_ms) {
    const std::int64_t end = wait_clock::now_ms() + wait_ms;
    for (;;) {
        if (line_has_byte()) return static_cast<std::uint8_t>(fossil::take_char());
        if (wait_clock::now_ms() >= end) return -1;
        wait_clock::sleep_ms(2);
    }
}

// A control key (Ctrl-X above all) or another ESC that came right behind an ESC belongs to no
// sequence: it is the caller's next key, kept here until the next look.
int kept_line_key = -1;

// What follows ESC on the line, up to the end of the key's sequence: ESC [ parameters final,
// ESC O letter, or ESC and one more printable key (Alt and a letter). Nothing of it is text.
void skip_sequence_tail() {
    // Generous: on a busy line or link the bytes of one key can come apart.
    constexpr int gap_ms = 200;
    int b = line_byte_within(gap_ms);
    if (b >= 0 && (b < 0x20 || b == key_del)) {
        kept_line_key = b;
        return;
    }
    if (b == '[') {
        for (int n = 0; n < 32; ++n) {
            b = line_byte_within(gap_ms);
            if (b < 0x20 || b > 0x3F) return;  // the final byte, or the sequence broke off
        }
    } else if (b == 'O') {
        line_byte_within(gap_ms);
    }
}

// One key as it is now waiting, or -1.
int key_now() {
    if (console::keypressed()) {
        const std::uint8_t k = console::readkey();
        if (k == 0) {
            // An extended key: its scan code follows and is not text.
            if (console::keypressed()) console::readkey();
            return other_key;
        }
        if (k == key_esc) return other_key;
        return k == key_del ? key_backspace : k;
    }
    std::uint8_t b = 0;
    if (kept_line_key >= 0) {
        b = static_cast<std::uint8_t>(kept_line_key);
        kept_line_key = -1;
    } else {
        if (!line_has_byte()) return -1;
        b = static_cast<std::uint8_t>(fossil::take_char());
    }
    // Linux terminals send DEL for Backspace.
    if (b == key_del) return key_backspace;
    if (b != key_esc) return b;
    skip_sequence_tail();
    return other_key;
}

// Keys stay with the line and the keyboard until a batch reads them: no delivery waits, so
// nothing typed meanwhile is lost.
int next_key() { return key_now(); }

// Shows what waits in the own inbox, taking the next sender's text in when it is empty, until
// nothing is left (or, with `only`, nothing of that line).
void serve_inbox(std::uint8_t only = 0) {
    formats::swap_typ own{};
    bool drawn = false;
    chat::hold_writes();
    for (;;) {
        if (chat::read_swap(own, own_line) != chat::seal::ours) break;
        if (own.count > 0) {
            show_text();
            drawn = true;
            continue;
        }
        if (!chat::pull(only)) break;
    }
    chat::send_acks();
    chat::release_writes();
    // The end of a screen update: what was drawn goes to the caller now, not when the copy
    // next waits.
    // A caller who takes nothing now (one busy pasting) keeps only their own screen back.
    if (drawn && fossil_driver::is_open(fossil::comport) && fossil::pass_held())
        fossil_driver::send_now(fossil::comport);
}

// Hands what waits for line t to it, as far as it has room; true when nothing is left.
bool flush_to(std::uint8_t t) {
    std::string& rest = outgoing[t];
    // The line is looked at while the text goes out in parts; the first part follows the look
    // that brought the keys.
    bool first = true;
    while (!rest.empty()) {
        if (!first) fossil::is_carriar();
        first = false;
        serve_inbox();
        chat::offer_result r = chat::offer(t, rest);
        rest.erase(0, r.taken);
        if (r.taken > 0) last_taken_ms[t] = wait_clock::now_ms();
        if (r.gone) {
            rest.clear();
            break;
        }
        if (r.taken == 0) break;
    }
    return rest.empty();
}

bool flush_outgoing() {
    bool all = true;
    for (std::uint8_t t = 1; t <= windows; ++t)
        if (!outgoing[t].empty() && !flush_to(t)) all = false;
    return all;
}

bool receiver_behind() {
    const std::int64_t now = wait_clock::now_ms();
    for (std::uint8_t t = 1; t <= windows; ++t)
        if (outgoing[t].size() >= behind_limit && now - last_taken_ms[t] < moving_ms) return true;
    return false;
}

bool outgoing_waits() {
    for (std::uint8_t t = 1; t <= windows; ++t)
        if (!outgoing[t].empty()) return true;
    return false;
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
    std::array<bool, windows + 1> done{};
    // What goes to every line leaves in one write: the others wake once for it. The own line
    // comes last, so that its echo is not shown (and the others kept waiting) before the text
    // has gone to them.
    chat::hold_writes();
    for (int k = 0; k < 2 * windows; ++k) {
        const int i = k % windows + 1;
        std::uint8_t t = win_line[i];
        if ((t == own_line) != (k >= windows)) continue;
        // A line shown twice (under an old and a new name) gets the text once.
        if (t == 0 || done[t]) continue;
        done[t] = true;
        std::string& q = outgoing[t];
        // A receiver that has been taking everything counts as moving from the moment it has
        // something to take.
        if (q.empty()) last_taken_ms[t] = wait_clock::now_ms();
        if (q.size() + s.size() > outgoing_limit) {
            outgoing_dropped += s.size();
            continue;
        }
        q += s;
        flush_to(t);
    }
    chat::release_writes();
    // The own window shows the text as it did when the lines were served in window order: at
    // once when another line's window follows the own one (serving that line shows the own
    // inbox first), else at the chat loop's next look at the inbox.
    bool own_seen = false, other_after_own = false;
    for (int i = 1; i <= windows; ++i) {
        if (win_line[i] == own_line) own_seen = true;
        else if (win_line[i] != 0 && own_seen) other_after_own = true;
    }
    if (done[own_line] && other_after_own) serve_inbox();
}

void check_users() {
    chat::presence_news();
    formats::swap_typ rec{};
    int n = 0;
    bool renamed = false;
    for (std::uint8_t p = 1; p <= windows; ++p) {
        if (!chat::present(p, rec)) continue;
        ++n;
        for (int i = 1; i <= windows; ++i)
            if (win_line[i] == p && win_name[i] != rec.name.str()) renamed = true;
    }
    if (n == shown && !renamed) return;
    // What a leaving participant sent last is shown in its window before the window goes.
    for (int i = 1; i <= windows; ++i) {
        std::uint8_t p = win_line[i];
        if (p != 0 && p != own_line && !chat::present(p, rec)) serve_inbox(p);
    }
    new_layout();
}

void get_input() {
    // After a wake for the swap file alone the line is not asked: a key that came since ends
    // the next wait at once.
    if (kept_line_key < 0 && !chat::input_may_wait()) return;
    // Keys wait on the line until the others have taken what came before them.
    if (receiver_behind()) return;
    std::string batch;
    int taken = 0, last = 0;
    // The driver's receive ring holds all that has arrived: the batch is what waits now.
    for (;;) {
        const int k = next_key();
        if (k < 0) break;
        last = k;
        ++activity;
        if (!taken_key(k)) break;
        batch += static_cast<char>(k);
        if (++taken == batch_limit) break;
    }
    if (!batch.empty()) send_text(batch);
    if (last >= 'a' && last <= 'z') last -= 32;
    if (last == key_ctrl_x) {
        quit = true;
    } else if (last >= key_ctrl_a && last <= key_ctrl_d) {
        std::uint8_t p = hot_line[last];
        if (p != 0) {
            formats::swap_typ rec{};
            if (chat::read_swap(rec, p) == chat::seal::ours) {
                send_text(rec.name.str() + ": ");
            } else {
                for (int i = 1; i <= windows; ++i)
                    if (win_line[i] == p) {
                        send_text(win_name[i] + ": ");
                        break;
                    }
            }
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
    bool caller_here = fossil::is_carriar();
    bool file_gone = false;
    std::int64_t next_mend = 0;
    // Whether anything may have happened since the copy last compared its records: a wake of any
    // kind. Damage to the file is itself a write, which wakes the copy where changes are reported.
    bool mend_due = true;
    while (!quit) {
        const unsigned long before = activity;
        // The caller's screen catches up as far as their line takes it.
        fossil::pass_held();
        chat::begin_look();
        check_users();
        get_input();
        flush_outgoing();
        serve_inbox();
        if (quit) break;
        // A caller gone for good would leave a window nobody types in: after the grace the copy
        // leaves as Ctrl-X would.
        const bool carrier = fossil::is_carriar();
        if (carrier) {
            carrier_seen = seconds_now();
            // A caller who arrives now has seen nothing of what was drawn before: the whole
            // screen is drawn for them at once.
            if (!caller_here) new_layout();
        } else if (seconds_now() - carrier_seen >= grace) {
            send_text(std::string(1, static_cast<char>(key_ctrl_x)));
            break;
        }
        caller_here = carrier;
        // Only this copy writes its records, so one that differs from what it wrote has been
        // damaged under it: it is written again, and the others take it up where they were.
        if (const std::int64_t now = wait_clock::now_ms(); mend_due && now >= next_mend) {
            next_mend = now + mend_every_ms;
            mend_due = false;
            const chat::mend_result m = chat::mend_own_records();
            if (m == chat::mend_result::file_gone) {
                file_gone = true;
                break;
            }
            if (m == chat::mend_result::mended) ++activity;
        }
        // A key on the line or the keyboard ends the wait at once; only one kept here would not.
        if (kept_line_key >= 0 && !receiver_behind()) continue;
        console::flush();
        // Text that waits for room goes out when its receiver writes (the swap file changes);
        // where changes are not reported the wait is short anyway. At rest, with the caller on
        // the line and the file's changes reported, the copy sleeps until something happens: a
        // key, the carrier, a write to the swap file, another copy's lock going.
        int timeout_ms = 1000;
        if (outgoing_waits() && !chat::watching_changes()) timeout_ms = 50;
        else if (carrier && chat::watching_changes() && !outgoing_waits())
            timeout_ms = mend_due ? static_cast<int>(std::max<std::int64_t>(1, next_mend - wait_clock::now_ms())) : -1;
        // Output held back for a caller who took nothing goes out as soon as they take again.
        if (fossil::output_held() && (timeout_ms < 0 || timeout_ms > held_retry_ms)) timeout_ms = held_retry_ms;
        // Keys left on the line for a receiver behind are not what the wait is for: the
        // receiver's taking is (the swap file changes), or at the latest the short retry.
        const bool keys_wanted = !receiver_behind();
        if (!keys_wanted && (timeout_ms < 0 || timeout_ms > behind_retry_ms)) timeout_ms = behind_retry_ms;
        chat::wait_for_change(timeout_ms, activity == before, keys_wanted);
        mend_due = true;
    }
    // What is still on its way goes out while the receivers take it, for a moment at most.
    const std::int64_t until = wait_clock::now_ms() + 1000;
    for (;;) {
        // Both are asked each time: the outgoing text and what the line held back go out together.
        const bool sent = flush_outgoing();
        const bool passed = fossil::pass_held();
        if ((sent && passed) || wait_clock::now_ms() >= until) break;
        chat::wait_for_change(20, false);
    }
    end_chat();
    if (file_gone) {
        // Nothing written now reaches anyone: the chat cannot go on.
        const std::string text = cp437::from_utf8("Die Swapdatei ist gelöscht worden, der Chat ist beendet !");
        fossil::setfarbe(15, 0);
        fossil::locate(1, rows);
        for (char c : text) fossil::writechar(c);
        console::flush();
    }
}

int run(int argc, char** argv) {
    my_dos::start_up(my_dos::version::splitchat);
    multi::start_up(multi::version::newer);
    read_params(argc, argv);
    fossil::init_fossil(port);
    // A caller busy writing (a long paste) takes nothing for a while: the chat goes on meanwhile.
    fossil::hold_back_output(true);
    chat();
    return 0;
}

}  // namespace splitchat
