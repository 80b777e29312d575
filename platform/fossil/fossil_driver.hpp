// The FOSSIL driver stand-in: INT 14h as a call with a register block, one backend per port.
//
// Functions (AH), with the port in DX (0 = COM1):
//   00h  line parameters from AL (rate in bits 7-5, parity 4-3, stop bit 2, data bits 1-0); status
//   01h  send AL, waiting for room; status in AX. The byte goes out with or without a carrier,
//        as a UART sends to its modem, except into a `pty` that no terminal has open
//   02h  receive into AL, waiting for a byte; AH 0, or AH 80h when the carrier is (or goes) away
//   03h  status: AH bit 0 data ready, bit 5 room for output (in the transmit ring), bit 6
//                output empty (the line holds nothing unsent; the ring counts as sent, since it
//                goes out within a millisecond); AL bit 7 carrier detect, bit 3 always set
//   04h  initialise: AX 1954h, BH revision 5, BL highest function (0Fh); opens the line
//   05h  release the port
//   06h  DTR: AL 1 raise, 0 lower
//   07h  timer tick: AL 1Ch, AH ticks per second (18), DX milliseconds per tick (55)
//   08h  wait until the output is sent        09h  drop unsent output      0Ah  drop waiting input
//   0Bh  send AL without waiting: AX 1 taken, 0 not (the transmit ring is full, or on a utf8
//        or telnet line has less room than a byte can take on it)
//   0Ch  look at the next byte: AX 00xxh, or FFFFh when none waits
//   0Dh  local key without waiting: AX FFFFh when none, else AL the key (0 for an extended key)
//        and AH its scan code          0Eh  local key, waiting
//   0Fh  flow control from AL: bit 0 XON/XOFF sending, bit 1 CTS/RTS, bit 3 XON/XOFF receiving
// Other functions leave the registers as they are.
//
// Backends, set per port by ORBIT_COM<n> (n = port + 1) or by a line "com<n> = ..." in the file
// named by ORBIT_FOSSIL_CONF; the environment wins over the file:
//
//   backend                       carrier                          DTR lowered
//   serial DEVICE                 the carrier detect line; a line  the DTR line; a line without
//                                 without modem lines (a pseudo-   modem lines is closed, and
//                                 terminal): its far side is open  opened again when DTR rises
//   pty PATH                      a terminal has PATH open         close (a new pair on raising)
//   tcp-listen HOST:PORT [telnet] a client is connected            hang up the client
//   tcp-connect HOST:PORT [telnet] connected (the first connection hang up (connect again on raising)
//                                 is the line's opening)
//   stdio                         standard input has not ended, or hang up
//                                 its last bytes are not yet taken
//   fd N [telnet]                 connected                        hang up
//
// Every backend also takes the word `utf8` at the end ("tcp-listen 0.0.0.0:2323 telnet utf8",
// "stdio utf8"), for a caller on an ordinary UTF-8 terminal: the door's code page 437 goes out
// as UTF-8, the caller's UTF-8 comes in as code page 437. Control codes the terminal acts on
// (NUL, BEL, BS, TAB, LF, FF, CR) and escape sequences pass unchanged; a character the code
// page lacks, or whose place is a control code, comes in as nothing; a character split between
// two reads is joined. Status, carrier, flow control, telnet and the counts the door sees stay
// as without the word: a byte the door hands over is one byte, however many go on the line.
//
// `pty PATH` makes a new pseudo-terminal pair and puts a link to its terminal side at PATH, for a
// terminal program to open. `tcp-listen` takes one caller at a time and turns others away.
// Telnet mode strips commands from the input (answering option requests) and doubles byte FFh on
// output. A port that no setting maps has no driver: 04h does not answer 1954h and the other
// functions leave the registers alone. So has a port whose setting is wrong or whose line cannot
// be opened; the reason goes to standard error once, as "ORBIT_COM<n>: reason". The line opens
// at the first call for a port, so a program that never calls 04h (the node bridge) finds its
// ports ready; a port released by 05h takes its setting afresh at its next call. Blocking calls wake when the carrier goes away and sleep in the kernel meanwhile.
// Opening the `stdio` backend keeps the local console off standard input and output, when the
// console has not started yet. Writing to a peer that is gone must not end the program, so the
// driver ignores SIGPIPE unless the program has its own handler for it.
#pragma once

#include <cstdint>
#include <vector>

namespace fossil_driver {

// The register block of a software interrupt call; 16 bits each, AH and AL the halves of AX.
struct regs {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, bp = 0, si = 0, di = 0, ds = 0, es = 0, flags = 0;

    std::uint8_t ah() const { return static_cast<std::uint8_t>(ax >> 8); }
    std::uint8_t al() const { return static_cast<std::uint8_t>(ax & 0xFF); }
    void set_ah(std::uint8_t v) { ax = static_cast<std::uint16_t>((ax & 0x00FF) | (v << 8)); }
    void set_al(std::uint8_t v) { ax = static_cast<std::uint16_t>((ax & 0xFF00) | v); }
};

// INT 14h.
void int14(regs& r);

// The answer of an installed driver to function 04h.
constexpr std::uint16_t signature = 0x1954;

// The programs' one wait: on FOSSIL ports, the local keyboard and descriptors of the caller's
// own (an inotify watch, an eventfd another thread signals, a timerfd), all at once, sleeping in
// the kernel meanwhile and running on the units' clock (platform/wait_clock), so that a test holding
// the clock lets the time of a wait pass at once.
//
//   ports       FOSSIL ports (0 = COM1): a byte for the program, or the carrier come or gone
//               since the call began, ends the wait. A port that no setting maps, or whose line
//               cannot be opened, is left out.
//   local_keys  a key of the local keyboard ends the wait
//   extra       descriptors that end the wait when they are readable (POLLIN, or a hang-up or
//               error on them). The wait only looks: reading or resetting one is its owner's.
//               Each must be valid for the length of the call.
//
// Input the driver holds already (the rest of a read, a character being put together), keys the
// console holds and a ready descriptor count at once. Reads nothing away: what woke the wait is
// still there for 02h, 0Ch, 0Dh and the descriptor's owner. Before it sleeps, the output that
// waits in the ports' transmit rings goes to the lines. timeout_ms: 0 only looks, negative: no
// limit. With the clock held by a test the wait looks, lets the clock run to the next action set
// on it or to the wait's end, and looks again; without a limit and with nothing due it sleeps
// in the kernel until another process brings something. An ending signal is served at once
// while the wait sleeps.
struct wait_set {
    std::vector<int> ports;
    bool local_keys = false;
    std::vector<int> extra;
};

// What ended a wait: the ports whose line has a byte for the program or whose carrier changed,
// whether a local key waits, the extra descriptors that are ready. Nothing: the time ran out.
struct wake {
    std::vector<int> ports;
    bool key = false;
    std::vector<int> extra;
    bool timed_out() const { return ports.empty() && !key && extra.empty(); }
};

wake wait(const wait_set& what, int timeout_ms);

// Whether the port is open (a first call has opened its line and no 05h has released it), so
// that a wait on it neither opens it nor tells about a port nobody set up.
bool is_open(int port);

// The wait on ports and the keyboard only.
wake wait_for_input(const std::vector<int>& ports, int timeout_ms, bool local_keys);

// Output is kept in a transmit ring per port and goes on the line in blocks: when the ring is
// full, when the program waits (a wait, 02h waiting for a byte, 0Eh, a sleep of the units'
// clock), before a hang-up or release, at the program's end, and at the latest 1 ms after it was
// sent, however busy the program is. `flush` hands the port's ring to the line now, waiting for
// room (the end of a frame or of a screen update); 08h does that and waits until the line has
// sent it. An open port only; nothing else happens.
void flush(int port);
// The same without waiting: the line takes what it has room for now, the rest stays in the ring.
void send_now(int port);

// Keeps the driver for a run of calls a program makes back to back (a block of bytes taken or
// handed over, one function call each), so that the calls inside need no lock of their own and
// the emptying thread waits until the run ends. Never held across a wait for input.
class call_run {
public:
    call_run();
    ~call_run();
    call_run(const call_run&) = delete;
    call_run& operator=(const call_run&) = delete;
};

// Input is kept in a receive ring per port; a full ring is not read from the line, so the line
// holds the peer back (a socket's window, a terminal's buffer). Our telnet answers that find the
// transmit ring full are dropped; this counts them for the port.
std::uint64_t dropped_answers(int port);

// What the program does with its lines, set once at its start, before the first call:
//
//   door (the default)  a line carries one caller's session. A tcp-connect line that nobody
//                       answers at its opening cannot be opened; a lost one dials again when
//                       DTR is raised. A tcp-listen line holding a caller turns others away,
//                       and after a caller is lost it takes the next one only once the program
//                       has been told the carrier is gone, so that no caller lands in another's
//                       session unseen (a program that goes on after the loss keeps DTR low to
//                       keep callers out).
//   link                lines between boxes (the node bridge): links come back by themselves.
//                       A tcp-connect line dials in the background, at the start and after every
//                       loss or refused call, 1 s after the last try and doubling up to 60 s,
//                       with jitter; a peer that is not up yet is no error. A tcp-listen line
//                       takes a newer (allowed) connection in place of the one it holds, so
//                       neither a silent stranger nor the half-open remains of a cut link lock
//                       the peer out. A serial line whose device went away (a pseudo-terminal
//                       whose pair was made anew at the same path) is opened again when the
//                       path is there again.
//
// On both, every TCP connection has keepalive on (a dead peer is noticed within about two
// minutes), and a new connection starts with empty rings: nothing of the last one is taken for
// the next. `allow=ADDR,ADDR/BITS,...` on a tcp-listen setting lets only those addresses call;
// a refused one is told on standard error ("ORBIT_COM<n>: refused ADDR").
enum class line_use { door, link };
void serve_lines_as(line_use use);

// Whether the port's caller sits on standard input and output (the `stdio` backend), so that the
// local console must keep off them.
bool uses_stdio(int port);

}  // namespace fossil_driver
