// Inside the FOSSIL driver stand-in: the settings that map ports to backends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fossil_driver::detail {

enum class kind { serial, pty, tcp_listen, tcp_connect, stdio, fd };

struct setting {
    kind k = kind::stdio;
    std::string target;  // device, link path, HOST:PORT or descriptor number
    bool telnet = false;
    bool utf8 = false;               // the caller's terminal speaks UTF-8: the line carries UTF-8, the door CP437
    std::vector<std::string> allow;  // tcp-listen: the addresses (a.b.c.d, a.b.c.d/bits, ::1) that may call

    bool operator==(const setting&) const = default;
};

// The setting of FOSSIL port `port` (0 = COM1): ORBIT_COM<port+1>, else the line
// "com<port+1> = ..." of the file named by ORBIT_FOSSIL_CONF. Nothing when the port is unmapped
// or its setting cannot be used; `problem` is then the line for standard error, naming the
// setting (or the file and line) it is about. Lines of the file that are of no known form, and a
// file that cannot be read, are told on standard error once.
std::optional<setting> find_setting(int port, std::string& problem);

// An entry of `allow`: an IPv4 or IPv6 address, with /bits for a prefix. The address as 16
// bytes (IPv4 as ::ffff:a.b.c.d) and how many leading bits must match.
bool address_form(const std::string& text);
bool parse_prefix(const std::string& text, std::uint8_t (&bytes)[16], int& bits);

// One setting's text ("serial /dev/ttyS0", "tcp-listen 0.0.0.0:2323 telnet", ...).
std::optional<setting> parse_setting(const std::string& text, std::string& problem);

}  // namespace fossil_driver::detail
