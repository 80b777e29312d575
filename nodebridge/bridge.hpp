// The node bridge: links this box's node message board with other boxes over FOSSIL ports.
//
// A message the mailbox leaves in the board's bridge slot goes out on every port as one frame
// (the slot's 581 bytes and a filler byte 0). A frame that arrives is copied into the bridge
// slot and then either delivered, when the box part of its `suser` is this box's name, into the
// slot of the line whose user is addressed by the user part of its `euser`, or passed on to
// every other port.
//
//   address      box_name: the text before the first "@" (no "@": all but the last character)
//                emp_name: the text after the first "@" (no "@": empty)
//   delivery     the first line slot whose `real_syno` equals emp_name(euser), if that line is
//                online: from_syno := suser cut to 40, from_line := 51, data, then typ last
//   this box     ORBIT_BOX_NAME, default "orbit", cut to 159 characters (the box part of a
//                160-character address)
//
// Bounded waits (the settings shorten them, for tests):
//   a partial frame whose port brings no byte for 10 s is dropped, so a link that lost a byte
//   falls back into step (ORBIT_NODEBRIDGE_FRAME_WAIT, seconds);
//   a message whose addressed slot is still busy after 30 s is dropped
//   (ORBIT_NODEBRIDGE_SLOT_WAIT, seconds). Such a message waits beside the loop, so a busy
//   line holds up neither the ports nor the messages for other lines; messages for one line
//   keep their order.
//
// A port whose peer takes frames more slowly than they come holds the other ports' next frames
// back once half its queue is filled (their lines then hold the sending boxes back), as long
// as it has taken a byte within the last quarter second; a port that takes nothing holds
// nobody, and frames for it are dropped as its queue's and stall's rules say.
//
// Between passes in which nothing happened the loop sleeps in the driver until a byte comes on
// any port, a carrier comes or goes, or a key is pressed, but at most 20 ms: the board's bridge
// slot tells nobody when the mailbox fills it, so it is looked at that often (and sooner when a
// bounded wait ends sooner). An idle bridge costs almost nothing, a busy one reads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/frame.hpp"

namespace nodebridge {

constexpr int max_ports = 50;
constexpr const char* default_box = "orbit";
constexpr std::size_t box_name_capacity = 159;
constexpr std::size_t from_syno_length = 40;
constexpr std::uint8_t relayed_from_line = 51;
// The filler of a frame that had no room for a stamp and is known by its contents instead.
constexpr std::uint8_t frame_by_contents = 0xC5;

constexpr const char* usage_line = "Aufruf: ports port_nummern(...) pfad_zum_mailboxprogramm";

// Program state.
inline std::string this_box = default_box;
inline std::int16_t ports = 0;
inline std::array<std::int16_t, max_ports + 1> port{};  // port[1..ports], FOSSIL numbering
inline std::string m_path;
inline char c = 0;

inline std::chrono::milliseconds frame_wait{10000};
inline std::chrono::milliseconds slot_wait{30000};
inline std::chrono::milliseconds stall_wait{30000};

// What the sysop sees of a port (status.cpp).
enum class link_state { down, up, stalled };
struct port_view {
    std::string setting;  // the port's backend setting, as given
    link_state state = link_state::down;
    std::uint64_t in = 0, out = 0, delivered = 0, dropped = 0;
    std::string event, event_time;  // the last event (UTF-8) and its HH:MM:SS
};
void status_start();
// On a terminal: the cursor goes below the status rows, for whatever is written after the bridge.
void status_end();
port_view& view(int k);
// An event of configured port k (0: of the box itself), with the time.
void event(int k, const std::string& utf8_text);
void counts_changed(int k);

std::string box_name(std::string_view s);
std::string emp_name(std::string_view s);

// The command line as the program reads it.
struct command_line {
    enum class verdict { run, usage };
    verdict result = verdict::usage;
    std::string reason;  // what is wrong, when not the plain usage case (CP437)
    std::int16_t ports = 0;
    std::array<std::int16_t, max_ports + 1> port{};
    std::string mailbox_dir;  // CP437
};
command_line read_command_line(int argc, char** argv);

// The box name from ORBIT_BOX_NAME (UTF-8): empty or unset gives the default, a longer one is cut.
std::string box_name_setting(const char* setting);

// Sends the bridge slot as it stands, as one frame, to configured port k.
void sende_nodebridge(int k);
// Sends a message waiting in the bridge slot to every port and frees the slot; true if one waited.
bool check_for_send_requiered();
// Messages for busy lines that can now be written, or whose wait is over; true if one was written.
bool deliver_waiting();
// One pass over all ports (and the waiting messages); true when anything arrived or went out.
bool handle_link();
// How long the loop may sleep before it must look again: the board's 20 ms, or less when a
// partial frame or a waiting message comes to its end sooner.
int quiet_ms();
// Sleeps until a port or the keyboard has something, or quiet_ms() has passed; true when
// something woke it. keys_taken: the console holds no key (the loop has just asked it), so a
// new key is seen on the keyboard's descriptor; false after ESC, when no key is wanted. On a
// clock a test holds, the time passes at once.
bool wait_for_work(bool keys_taken = true);

// Whether anything is still on its way: a frame half received or frames waiting to go out.
bool work_in_hand();
// Frames given to a port and not yet all taken by its driver.
bool output_pending();
// Whether the loop has to make a pass now rather than sleep on: a message in the bridge slot,
// work in hand, or messages waiting for busy lines. A look at memory only.
bool slot_waits();
bool pass_due();
// What a bridge that was killed left claimed on the board, given back (see the memory's claims).
void release_orphaned_claims();

// A frame's identity (identity.cpp): where a box stamps the frames it sends first, and the
// memory of the identities seen.
bool stamp(formats::frame_typ& f);             // false when there is no room: marked for a content check
bool first_time(const formats::frame_typ& f);  // remembers it; false when seen before
void forget_identities();                      // a fresh memory, as at the bridge's start
// The identity a frame carries, if any: a stamp whose check matches, or its contents.
bool identity_of(const formats::frame_typ& f, std::uint64_t& id);

int run(int argc, char** argv);

}  // namespace nodebridge
