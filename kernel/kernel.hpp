// The resident kernel stand-in: keeps the board in the box's memory and does the mailbox's share of the work on it.
//
// MAILBOX_DIR is the mailbox program's directory on the host; the kernel publishes the board in
// MAILBOX_DIR/mail/system.krl and keeps the memory beside it in MAILBOX_DIR/mail/kernel.mem.
// Texts and aliases arrive as UTF-8 and are stored in code page 437. Every operation answers
// with the program's exit code (0 done, 1 failed, reported on standard error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/dos.hpp"
#include "platform/memory/memory.hpp"

namespace kernel {

// Where the board lies unless the sysop chooses: a real-mode address with both parts in use.
constexpr std::uint16_t default_segment = 0x2E4A;
constexpr std::uint16_t default_offset = 0x0006;

// Creates the memory, places the board at `at`, publishes it and stays until SIGINT or
// SIGTERM (or SIGHUP); then publishes nil and removes the memory file.
int stay_resident(const std::string& mailbox_dir, memory::far_pointer at);

// Which board a subcommand works on: the running kernel's (older layout, in memory), or a
// board file of the newer layout (a DOS path; created with free slots when missing).
struct board_choice {
    std::string mailbox_dir;
    std::optional<std::string> board_file;
};

struct message {
    int line = 0;
    std::string text;              // UTF-8
    std::string from = "Sysop";    // UTF-8
    std::optional<int> from_line;  // the console line when not given
    std::uint8_t typ = 1;          // t_mes
};

struct bridge_message {
    std::string suser, euser, text;  // UTF-8
    std::uint8_t from_line = 0, to_line = 0;
};

// A new file area: the directory (a DOS path; made when missing) and its catalogue files.dat
// with no entries, the header's settings as given and today's date, as the mailbox writes it
// when the sysop adds an area. An existing files.dat is never touched.
struct area_settings {
    std::string directory;  // UTF-8
    std::uint16_t security = 0;
    std::string flags, no_cost_flags;  // UTF-8
    bool upload_allowed = false;       // callers may upload into it
    std::uint16_t costs = 0;
};
int new_area(const area_settings& a);

int set_state(const board_choice& b, int line, std::uint8_t state, const std::optional<std::string>& alias);
int send(const board_choice& b, const message& m);
int bridge(const board_choice& b, const bridge_message& m);
int show(const board_choice& b);

// A line state or message type by its name ("online", "s_online", "mes", "t_mes") or number.
std::optional<std::uint8_t> state_by_name(const std::string& s);
std::optional<std::uint8_t> typ_by_name(const std::string& s);

// The host path of the publication file and of the memory for a mailbox directory.
std::string krl_dos_path(const std::string& mailbox_dir);
std::string memory_host_path(const std::string& mailbox_dir);

// system.krl through the DOS stand-in, waiting while another program holds it.
bool write_publication(const std::string& dos_path, const std::vector<std::uint8_t>& bytes);
std::optional<std::string> read_publication(const std::string& dos_path);

}  // namespace kernel
