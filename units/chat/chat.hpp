// The split chatter's swap file and the delivery of typed text between the copies on lines 1 to 4.
//
// Delivery. Every record has exactly one writer, and no record is ever locked (presence has a
// lock of its own, on a byte behind the records; see claim_line):
//
//   record               written by  holds
//   own record  R[c][c]  copy c      c's state and name, and c's inbox: the text that c shows
//                                    next, all of it from the one line in `from_line`
//   outbox      R[c][t]  copy c      c's state and name (presence for t), `from_line` c, and the
//                                    stream of text that c sends to t: `count` bytes from the
//                                    stream position `base` on; behind them, in the tail, the
//                                    acknowledgement of what c has taken from t's stream to c
//
// The last 24 bytes of `data` are the tail (the format gives the bytes behind `count` no
// meaning, and our writers keep text out of them, so `count` never exceeds 9976):
//
//   magic  epoch  peer_epoch  base  ack  check       six little-endian 32-bit words
//
//   epoch       the writer's session, a random number drawn at each join
//   peer_epoch  the reader's session that the stream is meant for and that `ack` counts in
//   base        stream position of data[1]; positions count bytes modulo 2^32
//   ack         stream position up to which the writer has taken the reader's stream to it
//   check       FNV-1a over the header, the `count` text bytes and the tail's first five words
//
// Sending (copy c, text for line t): c reads R[t][c]. A new `epoch` there is a new session of
// t: c drops what its stream to t still holds, starts it again at 0 and tags it with t's epoch.
// If R[t][c] acknowledges c's current session, c drops the bytes before `ack` from its stream
// (moving the rest to the front, `base` := `ack`). Then it appends as much of the text as fits
// behind `count` and writes R[c][t] whole. Text for c's own line is appended to c's own record,
// once its inbox is empty. What does not fit waits: c keeps serving its line and its own inbox
// (below) and tries again whenever the swap file changes.
//
// Receiving (copy c, when its inbox is empty): c looks at R[p][c] of the other lines in turn.
// Stream bytes past what c has taken (`taken`, kept by c alone) are copied into the inbox with
// `from_line` p, the own record is written, and only then R[c][p] with the new `ack`. c shows
// the inbox and writes it back with `count` 0 before it takes anything else.
//
// Why nothing is lost or shown twice, in order: a sender only ever removes bytes that the
// receiver has acknowledged, and the receiver acknowledges only bytes already in its own
// record; the receiver takes each stream position once, since `taken` only grows within a pair
// of sessions, and a sender appends at the end only. Sessions keep old text out of new ones: a
// stream counts only while its `peer_epoch` is the receiver's epoch and its `epoch` is the
// sender's. A sender that leaves (state 2) keeps its record, so what it sent last is still taken.
//
// Never past 10000 bytes: text ends at 9976, the tail fills the rest, and every write is one
// whole record at its own position.
//
// No deadlock: a sender that waits for room never stops receiving, and receiving needs nothing
// from its own outboxes; so two copies that send to each other at once each take the other's
// text, acknowledge it, and give each other room. A receiver that has left ends the wait, and
// so does one whose acknowledgement has not moved for `stall_ms` while its room is used up: a
// copy killed without leaving keeps its state 4, and waiting for it would hang every sender.
// That session of it then counts as gone (no window, no text) until the line joins anew. A
// receiver whose records carry `marked` is never given up so: it is gone exactly when its lock
// is, and a stopped one that holds it takes up its text when it goes on.
//
// Torn reads: a record read while its writer writes it may mix old and new bytes. `check` finds
// that; the reader reads again (a writer takes microseconds), and a record that stays torn
// counts as unchanged this time. A record without our magic (never written, or set up empty)
// gives no presence and no text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/swap.hpp"
#include "units/my_dos/my_dos.hpp"

namespace chat {

constexpr std::size_t tail_size = 24;
constexpr std::uint16_t text_room = static_cast<std::uint16_t>(formats::swap_data_size - tail_size);  // 9976
constexpr std::uint32_t magic = 0x31435053;                                                           // "SPC1"
constexpr std::uint32_t marked = 0x32435053;  // "SPC2": the same, from a copy that holds its line's lock

// Unit state: what a program (or a test) sets and reads; reset() puts all of it, and what the
// delivery and the wait keep for themselves, back to the start.
struct unit_state {
    std::uint8_t own_line = 1;
    my_dos::file_typ swap_file{};
    std::string swap_host_path;  // the file on this host, for watching it
    std::uint32_t epoch = 0;
    std::int64_t stall_ms = 30000;  // a receiver that takes nothing for this long is given up
};
inline unit_state state{};
inline std::uint8_t& own_line = state.own_line;
inline my_dos::file_typ& swap_file = state.swap_file;
inline std::string& swap_host_path = state.swap_host_path;
inline std::uint32_t& epoch = state.epoch;
inline std::int64_t& stall_ms = state.stall_ms;
// Closes the swap file, gives up the line's lock and the watch, and forgets every session seen.
void reset();

// What a read found.
enum class seal { ours, foreign, torn };

// The swap file, opened for reading and writing, shared with the other copies, kept open.
// False (with my_dos::io set) when it cannot be opened.
bool open_swap(std::string_view dos_path);

// The record that line a wrote for this line. A record behind the end of the file reads as
// zeros; a count above 10000 and a name longer than 40 are cut to their fields.
seal read_swap(formats::swap_typ& rec, std::uint8_t a);
// A look at the file: from begin_look on, each record is read once and each line's lock asked
// about once, until end_look, or until a wait_for_change finds that the file may have changed
// (its watch readable, a presence lock gone, or no watch at all). Every write of another copy
// ends the next wait at once, so nothing is missed; the copy's own record is taken from what
// it wrote. The chat loop begins one each pass. Without a look every read goes to the file.
void begin_look();
void end_look();
// Holding writes: from hold_writes on, the records this copy writes stay with it until
// write_held_now or the matching release_writes, and then go out together in one write (this
// line's records lie side by side), so that the other copies wake once for them. A record that
// changes again while held is written first, and a read of the own record from the file, a
// mend and a wait write what is held: the file passes through the same states of every record
// as without holding. What the screen shows on the strength of a record (text marked shown)
// waits for write_held_now.
void hold_writes();
void write_held_now();
void release_writes();
// Writes rec as this line's record for line a, sealed with this copy's tail. For another line
// only the header (state, name, from_line) is taken; the stream in it is the delivery's.
void write_swap(formats::swap_typ& rec, std::uint8_t a);

// The tail words of a record.
struct tail_typ {
    std::uint32_t magic, epoch, peer_epoch, base, ack, check;
};
tail_typ tail_of(const formats::swap_typ& rec);
// Puts the tail t into rec, with the check computed over the record as it stands.
void seal_with(formats::swap_typ& rec, const tail_typ& t);

// Joining: a new session; the own record gets name and state 4 (its text stays), and every
// other line's record from this line carries the presence with an empty stream.
void join(std::string_view name);
// Leaving: state 2 in every record of this line.
void leave();

// Whether line p's record for this line says that p takes part (sealed, state 4); fills rec.
// A line whose records carry `marked` takes part only while a copy holds its lock.
bool present(std::uint8_t p, formats::swap_typ& rec);

// Presence that survives death: a copy holds a byte-range lock for its line while it runs
// (an open-file-description lock on one byte per line behind the records, which a network
// file system passes on to its server), and marks its records so the others judge it by it.
// A copy killed any way loses the lock at once; a stopped one keeps it.
enum class claim { ours, taken, unsupported };
// The byte whose lock holds line `line` (behind the records: nobody reads or writes it).
constexpr std::int64_t lock_position(std::uint8_t line) { return formats::swap_file_size + line - 1; }
// Takes this line's lock before anything is written; `taken` when a live copy holds the line.
// Where the file system has no such locks the copy goes on unmarked, as copies without locks do.
claim claim_line();
// Whether a lock of another line went since the last look (and so presence is to be looked
// at again); the descriptor that becomes readable then, for a wait beside the lines.
bool presence_news();

// A damaged swap file (cut short, overwritten): every record this copy wrote is compared with
// what it wrote and written again where it differs. `file_gone` when the file has been removed
// under the copy, so nothing it writes reaches anyone.
enum class mend_result { whole, mended, file_gone };
mend_result mend_own_records();
// Whether line p is one of those, as its last whole record told.
bool judged_by_lock(std::uint8_t p);
int presence_fd();

// Offers text for line t. `taken` bytes from the front went into t's stream (or into the own
// inbox for t = own_line); `gone` when t does not take part, and then nothing is kept for it.
struct offer_result {
    std::size_t taken = 0;
    bool gone = false;
};
offer_result offer(std::uint8_t t, std::string_view text);

// Moves text that another line (or only line `only`) sent into the own inbox, at most `limit`
// bytes, when the inbox is empty. True when it did. Within a look the acknowledgement waits
// for send_acks (the chat shows the text first); the next wait_for_change sends it at the latest.
bool pull(std::uint8_t only = 0, std::size_t limit = text_room);
void send_acks();

// Sleeping until something may have changed: the swap file is written, a byte or a change of
// the carrier arrives on the copy's line (the FOSSIL unit's port), a local key is pressed,
// another line's presence lock goes (presence_fd), a descriptor given to wake_on is ready, or
// timeout_ms pass (negative: no limit). Where the file system does not report changes (network,
// cluster and FUSE file systems, or ORBIT_SWAP_WATCH=poll) the wait is at most 20 ms. The wait
// runs on the units' clock. `idle` (the pass since the last wake found nothing to do) is no
// longer needed: the wait ends only for what the copy can take.
void start_watch();
// With keys_wanted false the copy's line is left out (it takes no keys now: what its caller
// types waits on the line, and must not wake it again and again); the line counts as asked
// afterwards all the same.
void wait_for_change(int timeout_ms, bool idle, bool keys_wanted = true);
bool watching_changes();  // false when only the timed look is used
// Whether keys may wait: false when the last wait ended only for the swap file or a presence
// lock. A key that has come since ends the next wait at once.
bool input_may_wait();
namespace detail {
// Whether the last wait found the presence news readable (the wait tells the delivery).
void presence_may_wait(bool ready);
// The wait's part of reset(): no watch, nothing given to wake_on.
void reset_wait();
}  // namespace detail
// A descriptor of the chat's own (an eventfd a thread signals, a timer) that ends the wait when
// readable; the wait only looks at it. Valid until stop_waking_on.
void wake_on(int fd);
void stop_waking_on(int fd);
// Whether a file system of this statfs type keeps changes made through other mounts from inotify.
bool changes_stay_local(unsigned long f_type);

}  // namespace chat
