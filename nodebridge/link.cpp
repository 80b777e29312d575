// The node bridge's work on the board and the ports: sending the bridge slot, receiving, delivering, passing on.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <vector>

#include "formats/cp437.hpp"
#include "nodebridge/bridge.hpp"
#include "platform/wait_clock/wait_clock.hpp"
#include "platform/console/console.hpp"
#include "platform/fossil/fossil_driver.hpp"
#include "platform/memory/memory.hpp"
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
// two writers never fill one slot; readers take it for a type they do not show. The claim carries
// the memory's owner mark, so one left by a writer that was killed can be given back.
constexpr std::uint8_t t_claimed = 0xFF;
constexpr unsigned slot_poll_ms = 20;
// Messages kept for busy lines at most; a further one is dropped as if its wait were over.
constexpr std::size_t max_waiting = 64;
// Frames waiting to go out on one port at most; a further one is dropped whole.
constexpr std::size_t max_queued = 32;
constexpr int max_frames_per_pass = 4;

// What a port has brought of the frame it is sending.
struct receiving {
    std::array<std::uint8_t, formats::frame_size> bytes{};
    std::size_t have = 0;
    milliseconds last{};
};
std::array<receiving, max_ports + 1> rx;

// What waits to go out on a port: the frame on its way (`sent` of its bytes are with the
// driver) and the whole frames behind it. A frame begun is always finished unless the carrier
// goes, so every byte the peer gets belongs to a whole frame.
struct sending {
    std::deque<frame_typ> queue;
    frame_typ current{};
    std::size_t sent = 0;
    bool busy = false;
    milliseconds last_taken{};  // when the peer last took a byte, or was first asked to
    bool carrier = false;       // as the port last showed it
    bool known = false;         // the carrier has been looked at once
    bool stalled = false;
    bool handed = false;  // bytes given to the driver in this pass, not yet put on the line
};
std::array<sending, max_ports + 1> tx;

nodebridge_typ& bridge_slot() { return multi::board()->nodebridge; }

bool claim(std::uint8_t& typ) { return memory::claim(typ, t_claimed); }

// Frees a slot only if it still holds what we left there, so a message that the mailbox
// published meanwhile is not thrown away.
void release_if(std::uint8_t& typ, std::uint8_t ours) {
    std::atomic_ref<std::uint8_t>(typ).compare_exchange_strong(ours, formats::t_nix, std::memory_order_release);
}

std::string text_of(std::string_view cp437_text) { return cp437::to_utf8(cp437_text); }

void count_dropped(int k, std::size_t frames, const std::string& why) {
    if (frames == 0) return;
    view(k).dropped += frames;
    event(k, std::to_string(frames) + (frames == 1 ? " Frame verworfen: " : " Frames verworfen: ") + why);
}

void carrier_seen(int k, bool cd);

// Hands the port's frames to the driver as far as it takes them now; never waits for room.
void pump_out(int k) {
    sending& s = tx[static_cast<std::size_t>(k)];
    if (!s.busy && s.queue.empty()) return;
    const auto at = now();
    for (;;) {
        if (!s.busy) {
            if (s.queue.empty()) return;
            s.current = s.queue.front();
            s.queue.pop_front();
            s.sent = 0;
            s.busy = true;
        }
        const auto* b = formats::bytes_of(s.current);
        const std::size_t taken = c_fos::send_nowait(port[k], b + s.sent, sizeof s.current - s.sent);
        if (taken > 0) {
            s.sent += taken;
            s.handed = true;
            s.last_taken = at;
            if (s.stalled) {
                s.stalled = false;
                view(k).state = link_state::up;
                event(k, "nimmt wieder an");
            }
        }
        if (s.sent < sizeof s.current) {
            // Not taken: a line that has just been lost must be seen so before it is taken up
            // again, or the rest of this frame would begin the next connection.
            carrier_seen(k, c_fos::is_carriar(port[k]));
            if (!s.busy) return;
            break;
        }
        s.busy = false;
        ++view(k).out;
        counts_changed(k);
    }
    if (at - s.last_taken < stall_wait) return;
    // A peer that takes nothing holds no other port: it counts as a port without carrier until
    // it takes bytes again. A frame begun stays, to be finished then.
    if (!s.stalled) {
        s.stalled = true;
        view(k).state = link_state::stalled;
        event(k, "nimmt nichts an");
    }
    std::size_t dropped = s.queue.size();
    s.queue.clear();
    if (s.busy && s.sent == 0) {
        s.busy = false;
        ++dropped;
    }
    count_dropped(k, dropped, "die Gegenstelle nimmt nichts an");
}

// A frame for port k: queued behind the others and sent as far as the port takes it. Bytes for
// a port without carrier are dropped there, as the port layer drops them, and so are frames
// for a port whose peer takes nothing.
void send_frame(int k, const frame_typ& f) {
    sending& s = tx[static_cast<std::size_t>(k)];
    if (!s.carrier) {
        s.carrier = c_fos::is_carriar(port[k]);
        if (!s.carrier) {
            count_dropped(k, 1, "keine Verbindung");
            return;
        }
    }
    if (s.stalled) {
        count_dropped(k, 1, "die Gegenstelle nimmt nichts an");
        return;
    }
    if (s.queue.size() >= max_queued) {
        count_dropped(k, 1, "zu viele warten");
        return;
    }
    if (!s.busy && s.queue.empty()) s.last_taken = now();
    s.queue.push_back(f);
    pump_out(k);
}

// The link of port k came or went. A frame never spans two connections: what came of one so
// far is dropped with it, and so is what was still to go out on it.
void carrier_seen(int k, bool cd) {
    sending& s = tx[static_cast<std::size_t>(k)];
    if (s.known && cd == s.carrier) return;
    const bool first = !s.known;
    s.known = true;
    s.carrier = cd;
    receiving& r = rx[static_cast<std::size_t>(k)];
    if (cd) {
        view(k).state = link_state::up;
        event(k, "Verbindung steht");
        // What an earlier connection left unfinished is no part of this one's first frame.
        if (r.have > 0) {
            r.have = 0;
            count_dropped(k, 1, "Verbindung getrennt");
        }
        return;
    }
    view(k).state = link_state::down;
    std::size_t dropped = s.queue.size() + (s.busy ? 1 : 0) + (r.have > 0 ? 1 : 0);
    s.queue.clear();
    s.busy = false;
    s.stalled = false;
    r.have = 0;
    if (!first) event(k, "Verbindung getrennt");
    count_dropped(k, dropped, "Verbindung getrennt");
}

// The types a line slot of the older board knows; anything else from a line is not a message.
bool known_type(std::uint8_t t) { return t >= formats::t_mes && t <= formats::t_akt; }

// The frame becomes the bridge slot's contents, the type last. The mailbox fills the slot only
// while its type is 0, so the slot is claimed first; a message published since the last look
// goes out before it is overwritten.
void put_in_bridge_slot(const nodebridge_typ& s) {
    nodebridge_typ& slot = bridge_slot();
    const auto give_up = now() + slot_wait;
    bool claimed = false;
    while (!(claimed = claim(slot.typ))) {
        if (check_for_send_requiered()) continue;
        memory::release_orphan(slot.typ, t_claimed);
        // Only a writer that claims the slot and never lets go holds it this long.
        if (now() >= give_up) break;
        wait_clock::sleep_ms(slot_poll_ms);
    }
    std::memcpy(formats::bytes_of(slot) + 1, formats::bytes_of(s) + 1, sizeof s - 1);
    if (claimed) memory::publish(slot.typ, s.typ);
    else formats::store_typ(slot.typ, s.typ);
}

// A message whose line was busy when it came, waiting for that line's slot.
struct waiting_message {
    std::size_t line;  // index into the board's line slots
    std::string who;   // the alias it is for
    std::string from_syno, data;
    std::uint8_t typ;
    milliseconds give_up;
    int from_port;
};
std::deque<waiting_message> waiting;

// Writes into a line slot that `claim` has taken for us; typ last. A message for someone who has
// left meanwhile is not handed to whoever is on the line now.
void write_into(formats::older::mess_typ& line, const waiting_message& m) {
    if (line.state != formats::s_online || line.real_syno.view() != m.who) {
        memory::publish(line.typ, formats::t_nix);
        count_dropped(m.from_port, 1, text_of(m.who) + " ist nicht mehr da");
        return;
    }
    line.from_syno = m.from_syno;
    line.from_line = relayed_from_line;
    line.data = m.data;
    memory::publish(line.typ, m.typ);
    ++view(m.from_port).delivered;
    event(m.from_port, "zugestellt an " + text_of(m.who) + " (Line " + std::to_string(m.line + 1) + ")");
}

void deliver(const nodebridge_typ& s, int from_port) {
    formats::older::message_typ* b = multi::board();
    const std::string who = emp_name(s.euser.view());
    std::size_t n = 0;
    while (n < std::size(b->inside) && b->inside[n].real_syno.view() != who) ++n;
    if (n == std::size(b->inside) || b->inside[n].state != formats::s_online) {
        count_dropped(from_port, 1, text_of(who) + " ist nicht online");
        return;
    }
    if (!known_type(s.typ)) {
        count_dropped(from_port, 1, "unbekannter Typ " + std::to_string(s.typ));
        return;
    }
    waiting_message m{n,
                      who,
                      std::string(s.suser.view().substr(0, from_syno_length)),
                      std::string(s.data.view()),
                      s.typ,
                      now() + slot_wait,
                      from_port};
    // Messages for one line go in the order they came.
    bool queued_before = std::any_of(waiting.begin(), waiting.end(), [&](const auto& w) { return w.line == n; });
    if (!queued_before && claim(b->inside[n].typ)) {
        write_into(b->inside[n], m);
        return;
    }
    // The wait is served between passes, so a busy line holds up neither the ports nor the others.
    if (waiting.size() < max_waiting) waiting.push_back(std::move(m));
    else count_dropped(from_port, 1, "zu viele warten");
}

void take_frame(int i, const std::array<std::uint8_t, formats::frame_size>& bytes) {
    check_for_send_requiered();
    frame_typ f;
    std::memcpy(&f, bytes.data(), sizeof f);
    formats::cut_to_capacity(f.slot);
    // The filler carries nothing but the mark of a frame known by its contents.
    if (f.filler != frame_by_contents) f.filler = formats::frame_filler;
    ++view(i).in;
    counts_changed(i);
    // Rings and meshes: a frame seen before has been delivered or passed on already.
    if (!first_time(f)) {
        count_dropped(i, 1, "schon gesehen");
        return;
    }
    put_in_bridge_slot(f.slot);
    if (box_name(f.slot.suser.view()) == this_box) {
        deliver(f.slot, i);
    } else {
        for (int k = 1; k <= ports; ++k)
            if (k != i) send_frame(k, f);
        event(i, "weitergereicht: " + text_of(f.slot.suser.view()) + " an " + text_of(f.slot.euser.view()));
    }
    release_if(bridge_slot().typ, f.slot.typ);
}

// Whether port i's next frame waits on its line: another port that takes frames, but more
// slowly than they come, has half its queue filled. The line then holds the sending box back,
// as the driver's full ring does, rather than frames being dropped. A port that has taken
// nothing for a while holds nobody back: frames for it are dropped as its rules say.
constexpr milliseconds taking_lately{250};

bool held_back(int i) {
    const auto at = now();
    for (int k = 1; k <= ports; ++k) {
        const sending& s = tx[static_cast<std::size_t>(k)];
        if (k != i && s.carrier && !s.stalled && s.queue.size() >= max_queued / 2 && at - s.last_taken < taking_lately)
            return true;
    }
    return false;
}

// Reads what port i has brought, frame by frame, as long as bytes wait, but a few frames at
// most in one pass, so that a port that floods holds up neither the others nor the slot.
bool read_port(int i) {
    receiving& r = rx[static_cast<std::size_t>(i)];
    bool busy = false;
    for (int frames = 0; frames < max_frames_per_pass;) {
        if (r.have == 0 && held_back(i)) break;
        c_fos::line l = c_fos::line_status(port[i]);
        carrier_seen(i, l.carrier);
        if (!l.data) break;
        busy = true;
        // What waits, up to the frame's end; the byte that was said to wait at least.
        const std::size_t took = c_fos::take_waiting(port[i], r.bytes.data() + r.have, r.bytes.size() - r.have);
        if (took == 0) r.bytes[r.have++] = static_cast<std::uint8_t>(c_fos::getc(port[i]));
        r.have += took;
        if (r.have < r.bytes.size()) continue;
        r.have = 0;
        take_frame(i, r.bytes);
        ++frames;
    }
    // The clock is read once a pass, not per byte: it costs more than the byte.
    if (busy) r.last = now();
    // The last bytes of a connection that has ended are read before its partial frame goes.
    if (r.have > 0 && !tx[static_cast<std::size_t>(i)].carrier) {
        r.have = 0;
        count_dropped(i, 1, "Verbindung getrennt");
    }
    // Bytes still waiting in the driver count as arrived, however long this pass took.
    if (r.have > 0 && now() - r.last >= frame_wait) {
        r.have = 0;
        count_dropped(i, 1, "Frame unvollständig");
    }
    return busy;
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
    stamp(f);
    send_frame(k, f);
}

bool check_for_send_requiered() {
    nodebridge_typ& slot = bridge_slot();
    const std::uint8_t typ = formats::load_typ(slot.typ);
    // 0: nothing waits, and setting it to 0 again would only race with the mailbox filling it.
    if (typ == formats::t_nix || typ == t_claimed) return false;
    frame_typ f;
    std::memcpy(&f.slot, &slot, sizeof f.slot);
    f.slot.typ = typ;
    f.filler = formats::frame_filler;
    // One identity for all its copies, so a box that gets it twice, by two ways, takes it once.
    stamp(f);
    first_time(f);
    for (int k = 1; k <= ports; ++k) send_frame(k, f);
    release_if(slot.typ, typ);
    event(0, "ausgesandt: " + text_of(f.slot.suser.view()) + " an " + text_of(f.slot.euser.view()));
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
        } else {
            count_dropped(it->from_port, 1, "Line " + std::to_string(it->line + 1) + " bleibt belegt");
        }
        it = waiting.erase(it);
    }
    return delivered;
}

void release_orphaned_claims() {
    formats::older::message_typ* b = multi::board();
    if (!b) return;
    for (std::size_t n = 0; n < std::size(b->inside); ++n)
        if (memory::release_orphan(b->inside[n].typ, t_claimed))
            event(0, "Line " + std::to_string(n + 1) + ": Belegung eines beendeten Schreibers freigegeben");
    if (memory::release_orphan(b->nodebridge.typ, t_claimed))
        event(0, "Bridge-Slot: Belegung eines beendeten Schreibers freigegeben");
}

bool work_in_hand() {
    for (int i = 1; i <= ports; ++i) {
        const auto& s = tx[static_cast<std::size_t>(i)];
        if (rx[static_cast<std::size_t>(i)].have > 0 || s.busy || !s.queue.empty()) return true;
    }
    return false;
}

bool output_pending() {
    for (int i = 1; i <= ports; ++i) {
        const auto& s = tx[static_cast<std::size_t>(i)];
        if (s.busy || !s.queue.empty()) return true;
    }
    return false;
}

int quiet_ms() {
    const auto at = now();
    milliseconds sleep{slot_poll_ms};
    const auto sooner = [&](milliseconds due) { sleep = std::clamp(due - at, milliseconds(0), sleep); };
    for (int i = 1; i <= ports; ++i) {
        const receiving& r = rx[static_cast<std::size_t>(i)];
        if (r.have > 0) sooner(r.last + frame_wait);
        const sending& s = tx[static_cast<std::size_t>(i)];
        // A port with frames to go is looked at again soon: its peer may take them any time.
        if ((s.busy || !s.queue.empty()) && !s.stalled) sooner(at + milliseconds(5));
    }
    for (const auto& m : waiting) sooner(m.give_up);
    return static_cast<int>(sleep.count());
}

bool wait_for_work(bool keys_taken) {
    // Kept from call to call: the wait at rest allocates nothing.
    static fossil_driver::wait_set what;
    // A port held back is not waited on: what waits there is taken when the others have room.
    what.ports.clear();
    for (int k = 1; k <= ports; ++k)
        if (rx[static_cast<std::size_t>(k)].have > 0 || !held_back(k)) what.ports.push_back(port[k]);
    const int ms = quiet_ms();
    // A clock held by a test lets the time pass at once; the lines are only looked at.
    if (wait_clock::is_manual()) {
        what.local_keys = true;
        what.extra.clear();
        if (!fossil_driver::wait(what, 0).timed_out()) return true;
        wait_clock::sleep_ms(static_cast<unsigned>(ms));
        return false;
    }
    // The loop has just taken every key the console held (keys_taken), so only a new one can
    // come, and it comes on the keyboard's descriptor: the wait sleeps on that, without asking
    // the console first. After ESC no key is wanted.
    what.local_keys = false;
    what.extra.clear();
    const int keyboard = keys_taken ? console::keyboard_fd() : -1;
    if (keyboard >= 0) what.extra.push_back(keyboard);
    return !fossil_driver::wait(what, ms).timed_out();
}

bool slot_waits() {
    const std::uint8_t typ = formats::load_typ(bridge_slot().typ);
    return typ != formats::t_nix && typ != t_claimed;
}

bool pass_due() { return slot_waits() || work_in_hand() || !waiting.empty(); }

bool handle_link() {
    bool busy = deliver_waiting();
    for (int i = 1; i <= ports; ++i) {
        if (read_port(i)) busy = true;
        pump_out(i);
    }
    if (check_for_send_requiered()) busy = true;
    // The pass's frames go on the lines at its end, in one block per port, as the line takes
    // them now; the driver's bound covers what a line holds back.
    for (int k = 1; k <= ports; ++k) {
        sending& s = tx[static_cast<std::size_t>(k)];
        if (!s.handed) continue;
        s.handed = false;
        fossil_driver::send_now(port[k]);
    }
    return busy;
}

}  // namespace nodebridge
