// The node bridge's work on the board and the ports: sending the bridge slot, receiving, delivering, passing on.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <vector>

#include "nodebridge/bridge.hpp"
#include "platform/clock/clock.hpp"
#include "platform/fossil/fossil.hpp"
#include "units/c_fos/c_fos.hpp"
#include "units/multi/multi.hpp"

namespace nodebridge {

namespace {

using std::chrono::milliseconds;

// Time as the units' one clock tells it.
milliseconds now() { return milliseconds(wait_clock::now_ms()); }
using formats::frame_typ;
using formats::older::nodebridge_typ;

// A writer marks a free slot with this before it fills it, as the kernel's own writers do, so
// two writers never fill one slot; readers take it for a type they do not show.
constexpr std::uint8_t t_claimed = 0xFF;
constexpr unsigned slot_poll_ms = 20;
// Messages kept for busy lines at most; a further one is dropped as if its wait were over.
constexpr std::size_t max_waiting = 64;

// What a port has brought of the frame it is sending.
struct receiving {
    std::array<std::uint8_t, formats::frame_size> bytes{};
    std::size_t have = 0;
    milliseconds last{};
};
std::array<receiving, max_ports + 1> rx;

nodebridge_typ& bridge_slot() { return multi::board()->nodebridge; }

bool claim(std::uint8_t& typ) {
    std::uint8_t expected = formats::t_nix;
    return std::atomic_ref<std::uint8_t>(typ).compare_exchange_strong(expected, t_claimed, std::memory_order_acquire);
}

// Frees a slot only if it still holds what we left there, so a message that the mailbox
// published meanwhile is not thrown away.
void release_if(std::uint8_t& typ, std::uint8_t ours) {
    std::atomic_ref<std::uint8_t>(typ).compare_exchange_strong(ours, formats::t_nix, std::memory_order_release);
}

void send_frame(int k, const frame_typ& f) {
    const auto* b = formats::bytes_of(f);
    for (std::size_t i = 0; i < sizeof f; ++i) c_fos::send(port[k], static_cast<char>(b[i]));
}

// The types a line slot of the older board knows; anything else from a line is not a message.
bool known_type(std::uint8_t t) { return t >= formats::t_mes && t <= formats::t_akt; }

// The frame becomes the bridge slot's contents, the type last. The mailbox fills the slot only
// while its type is 0, so the slot is claimed first; a message published since the last look
// goes out before it is overwritten.
void put_in_bridge_slot(const nodebridge_typ& s) {
    nodebridge_typ& slot = bridge_slot();
    const auto give_up = now() + slot_wait;
    while (!claim(slot.typ)) {
        if (check_for_send_requiered()) continue;
        // Only a writer that claims the slot and never lets go holds it this long.
        if (now() >= give_up) break;
        wait_clock::sleep_ms(slot_poll_ms);
    }
    std::memcpy(formats::bytes_of(slot) + 1, formats::bytes_of(s) + 1, sizeof s - 1);
    formats::store_typ(slot.typ, s.typ);
}

// A message whose line was busy when it came, waiting for that line's slot.
struct waiting_message {
    std::size_t line;                  // index into the board's line slots
    std::string who;                   // the alias it is for
    std::string from_syno, data;
    std::uint8_t typ;
    milliseconds give_up;
};
std::deque<waiting_message> waiting;

// Writes into a line slot that `claim` has taken for us; typ last. A message for someone who has
// left meanwhile is not handed to whoever is on the line now.
void write_into(formats::older::mess_typ& line, const waiting_message& m) {
    if (line.state != formats::s_online || line.real_syno.view() != m.who) {
        formats::store_typ(line.typ, formats::t_nix);
        return;
    }
    line.from_syno = m.from_syno;
    line.from_line = relayed_from_line;
    line.data = m.data;
    formats::store_typ(line.typ, m.typ);
}

void deliver(const nodebridge_typ& s) {
    formats::older::message_typ* b = multi::board();
    const std::string who = emp_name(s.euser.view());
    std::size_t n = 0;
    while (n < std::size(b->inside) && b->inside[n].real_syno.view() != who) ++n;
    if (n == std::size(b->inside) || b->inside[n].state != formats::s_online || !known_type(s.typ)) return;
    waiting_message m{n, who, std::string(s.suser.view().substr(0, from_syno_length)), std::string(s.data.view()),
                      s.typ, now() + slot_wait};
    // Messages for one line go in the order they came.
    bool queued_before = std::any_of(waiting.begin(), waiting.end(), [&](const auto& w) { return w.line == n; });
    if (!queued_before && claim(b->inside[n].typ)) {
        write_into(b->inside[n], m);
        return;
    }
    // The wait is served between passes, so a busy line holds up neither the ports nor the others.
    if (waiting.size() < max_waiting) waiting.push_back(std::move(m));
}

void take_frame(int i, const std::array<std::uint8_t, formats::frame_size>& bytes) {
    check_for_send_requiered();
    frame_typ f;
    std::memcpy(&f, bytes.data(), sizeof f);
    formats::cut_to_capacity(f.slot);
    f.filler = formats::frame_filler;
    put_in_bridge_slot(f.slot);
    if (box_name(f.slot.suser.view()) == this_box) {
        deliver(f.slot);
    } else {
        for (int k = 1; k <= ports; ++k)
            if (k != i) send_frame(k, f);
    }
    release_if(bridge_slot().typ, f.slot.typ);
}

}  // namespace

std::string box_name(std::string_view s) {
    std::size_t at = s.find('@');
    if (at != std::string_view::npos) return std::string(s.substr(0, at));
    if (s.empty()) return {};
    return std::string(s.substr(0, s.size() - 1));
}

std::string emp_name(std::string_view s) {
    std::size_t at = s.find('@');
    if (at == std::string_view::npos) return {};
    return std::string(s.substr(at + 1));
}

void sende_nodebridge(int k) {
    frame_typ f;
    std::memcpy(&f.slot, &bridge_slot(), sizeof f.slot);
    f.slot.typ = formats::load_typ(bridge_slot().typ);
    f.filler = formats::frame_filler;
    send_frame(k, f);
}

bool check_for_send_requiered() {
    nodebridge_typ& slot = bridge_slot();
    const std::uint8_t typ = formats::load_typ(slot.typ);
    // 0: nothing waits, and setting it to 0 again would only race with the mailbox filling it.
    if (typ == formats::t_nix || typ == t_claimed) return false;
    for (int k = 1; k <= ports; ++k) sende_nodebridge(k);
    release_if(slot.typ, typ);
    return true;
}

bool deliver_waiting() {
    bool delivered = false;
    formats::older::message_typ* b = multi::board();
    std::array<bool, formats::older::slots> tried{};
    const auto at = now();
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (tried[it->line]) {
            ++it;
            continue;
        }
        tried[it->line] = true;
        if (claim(b->inside[it->line].typ)) {
            write_into(b->inside[it->line], *it);
            delivered = true;
        } else if (at < it->give_up) {
            ++it;
            continue;
        }
        it = waiting.erase(it);
    }
    return delivered;
}

int quiet_ms() {
    const auto at = now();
    milliseconds sleep{slot_poll_ms};
    const auto sooner = [&](milliseconds due) { sleep = std::clamp(due - at, milliseconds(0), sleep); };
    for (int i = 1; i <= ports; ++i) {
        const receiving& r = rx[static_cast<std::size_t>(i)];
        if (r.have > 0) sooner(r.last + frame_wait);
    }
    for (const auto& m : waiting) sooner(m.give_up);
    return static_cast<int>(sleep.count());
}

bool wait_for_work() {
    std::vector<int> numbers(port.begin() + 1, port.begin() + 1 + ports);
    const int ms = quiet_ms();
    // A clock held by a test lets the time pass at once; the lines are only looked at.
    if (wait_clock::is_manual()) {
        if (!fossil_driver::wait_for_input(numbers, 0, true).timed_out()) return true;
        wait_clock::sleep_ms(static_cast<unsigned>(ms));
        return false;
    }
    return !fossil_driver::wait_for_input(numbers, ms, true).timed_out();
}

bool handle_link() {
    bool busy = deliver_waiting();
    for (int i = 1; i <= ports; ++i) {
        receiving& r = rx[static_cast<std::size_t>(i)];
        if (!c_fos::char_avail(port[i])) {
            // Bytes still waiting in the driver count as arrived, however long this pass took.
            if (r.have > 0 && now() - r.last >= frame_wait) r.have = 0;
            continue;
        }
        busy = true;
        do {
            r.bytes[r.have++] = static_cast<std::uint8_t>(c_fos::getc(port[i]));
        } while (r.have < r.bytes.size() && c_fos::char_avail(port[i]));
        r.last = now();
        if (r.have < r.bytes.size()) continue;
        r.have = 0;
        take_frame(i, r.bytes);
    }
    if (check_for_send_requiered()) busy = true;
    return busy;
}

}  // namespace nodebridge
