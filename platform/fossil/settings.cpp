// Which backend serves which FOSSIL port: the environment first, then the driver's settings file.
#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/fossil/settings.hpp"

namespace fossil_driver::detail {

namespace {

std::string lower(std::string s) {
    // std::tolower is defined only for unsigned char values and EOF, so a byte above 7Fh held in a
    // signed char has to be cast first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

bool all_digits(const std::string& s) {
    // Refusing the empty string means a caller that goes on to std::stoi has at least one digit.
    // Limiting how many digits there may be is left to the caller.
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// HOST:PORT with a numeric port; the host may be bracketed ("[::1]:23").
bool host_port_form(const std::string& s) {
    // The last colon splits host from port, so the colons of a bracketed IPv6 host stay with the
    // host: in "[::1]:23" it is the one at index 5.
    std::size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string port = s.substr(colon + 1);
    // The order matters: digits and length are checked before std::stoi, which throws on text
    // without a number or on one too large for int. "70000" passes both checks and fails on the
    // range.
    if (!all_digits(port) || port.size() > 5 || std::stoi(port) > 65535) return false;
    return true;
}

}  // namespace

bool address_form(const std::string& a) {
    std::uint8_t bytes[16];
    int bits = 0;
    return parse_prefix(a, bytes, bits);
}

bool parse_prefix(const std::string& text, std::uint8_t (&bytes)[16], int& bits) {
    std::string addr = text;
    // -1 means that no suffix was written, which later becomes the full address length; a written
    // /0 stays distinct from it.
    int want = -1;
    if (std::size_t slash = text.find('/'); slash != std::string::npos) {
        const std::string b = text.substr(slash + 1);
        if (!all_digits(b) || b.size() > 3) return false;
        want = std::stoi(b);
        addr = text.substr(0, slash);
    }
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
        // Kept as the IPv6 form a dual-stack socket reports: ::ffff:a.b.c.d.
        std::memset(bytes, 0, 16);
        bytes[10] = bytes[11] = 0xFF;
        std::memcpy(bytes + 12, &v4, 4);
        if (want > 32) return false;
        bits = 96 + (want < 0 ? 32 : want);
        return true;
    }
    if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
        std::memcpy(bytes, &v6, 16);
        if (want > 128) return false;
        bits = want < 0 ? 128 : want;
        return true;
    }
    return false;
}

std::optional<setting> parse_setting(const std::string& text, std::string& problem) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return std::nullopt;
    std::string k = lower(words[0]);
    setting s;
    // The words after the backend's own: "telnet" where the line is a connection, "utf8" on any.
    std::size_t fixed = 2;
    bool telnet_allowed = false;
    if (k == "serial") s.k = kind::serial;
    else if (k == "pty") s.k = kind::pty;
    else if (k == "tcp-listen") s.k = kind::tcp_listen, telnet_allowed = true;
    else if (k == "tcp-connect") s.k = kind::tcp_connect, telnet_allowed = true;
    else if (k == "fd") s.k = kind::fd, telnet_allowed = true;
    else if (k == "stdio") s.k = kind::stdio, fixed = 1;
    else {
        problem = "unknown backend \"" + words[0] + "\"";
        return std::nullopt;
    }
    // The most mode words this backend can take, each at most once: utf8 for any, telnet where
    // allowed, allow= for tcp-listen. So tcp-listen has 2 to 5 words, serial 2 or 3, stdio 1 or 2.
    const std::size_t modes = (telnet_allowed ? 1 : 0) + 1 + (s.k == kind::tcp_listen ? 1 : 0);
    if (words.size() < fixed || words.size() > fixed + modes) {
        problem = "wrong number of words in \"" + text + "\"";
        return std::nullopt;
    }
    if (fixed == 2) s.target = words[1];
    for (std::size_t i = fixed; i < words.size(); ++i) {
        const std::string w = lower(words[i]);
        // A flag that is already set fails its own test, so a repeated word, like one the backend
        // doesn't take, falls through to the "unknown mode" refusal.
        if (w == "telnet" && telnet_allowed && !s.telnet) {
            s.telnet = true;
        } else if (w == "utf8" && !s.utf8) {
            s.utf8 = true;
        } else if (s.k == kind::tcp_listen && w.rfind("allow=", 0) == 0 && s.allow.empty()) {
            // Taken from the word as written, not from its lower-case copy, so that a refusal
            // quotes the entry as the user typed it.
            std::string list = words[i].substr(6);
            // The <= lets an empty entry be seen: after "allow=" or a trailing comma, at equals
            // list.size(), the entry is "" and address_form refuses the setting. Without a
            // trailing comma, at ends one past the size and the loop stops.
            for (std::size_t at = 0; at <= list.size();) {
                std::size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                std::string a = list.substr(at, comma - at);
                if (!address_form(a)) {
                    problem = "not an address or prefix: \"" + a + "\"";
                    return std::nullopt;
                }
                s.allow.push_back(a);
                at = comma + 1;
            }
        } else {
            problem = "unknown mode \"" + words[i] + "\"";
            return std::nullopt;
        }
    }
    if ((s.k == kind::tcp_listen || s.k == kind::tcp_connect) && !host_port_form(s.target)) {
        problem = "not HOST:PORT: \"" + s.target + "\"";
        return std::nullopt;
    }
    // Six digits at most keep the number well inside an int for whoever converts it; whether the
    // descriptor is open isn't tested here.
    if (s.k == kind::fd && (!all_digits(s.target) || s.target.size() > 6)) {
        problem = "not a descriptor number: \"" + s.target + "\"";
        return std::nullopt;
    }
    return s;
}

namespace {

// A line of the settings file is blank, a comment, or "com<n> = backend ...". Anything else is
// told once per file and line, with where it is, and passed over.
bool conf_line_form(const std::string& line) {
    const std::string t = trim(line);
    if (t.empty()) return true;
    std::size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = lower(trim(t.substr(0, eq)));
    // The size test comes first so that a bare "com" is refused. Only the key is judged here; the
    // text after "=" is left to parse_setting.
    return key.size() > 3 && key.compare(0, 3, "com") == 0 && all_digits(key.substr(3));
}

void tell_conf_once(const std::string& text) {
    // Lives as long as the process, because find_setting reads the file anew on each call that
    // gets that far and would otherwise repeat its complaints for every port asked about.
    static std::set<std::string> told;
    if (told.insert(text).second) std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

std::optional<setting> find_setting(int port, std::string& problem) {
    problem.clear();
    if (port < 0 || port > 254) return std::nullopt;
    const std::string n = std::to_string(port + 1);
    const std::string env = "ORBIT_COM" + n;
    // An empty variable counts as unset. One with text decides the port alone: when it can't be
    // parsed, the settings file isn't consulted.
    if (const char* v = std::getenv(env.c_str()); v && *v) {
        auto s = parse_setting(v, problem);
        if (!s) problem = env + ": " + problem;
        return s;
    }
    // Said when nothing maps the port: which setting was looked for, and which port that is,
    // since doors count COM1 as 1 and the node bridge counts it as 0.
    const std::string unset = env + " is not set: FOSSIL port " + std::to_string(port) + " (COM" + n + ") has no driver";
    const char* conf = std::getenv("ORBIT_FOSSIL_CONF");
    if (!conf || !*conf) {
        problem = unset;
        return std::nullopt;
    }
    std::ifstream f(conf);
    if (!f) {
        tell_conf_once(std::string("ORBIT_FOSSIL_CONF: cannot read ") + conf + ": " + std::strerror(errno));
        problem = unset;
        return std::nullopt;
    }
    const std::string key = "com" + n;
    const std::string where = std::string("ORBIT_FOSSIL_CONF ") + conf + " line ";
    int number = 0;
    for (std::string line; std::getline(f, line);) {
        ++number;
        // The comment is cut before the form is checked, so a line holding only a comment becomes
        // blank and passes. It also means that a value can't contain "#".
        if (std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        if (!conf_line_form(line)) {
            tell_conf_once(where + std::to_string(number) + ": not of the form \"com<n> = backend ...\": \"" +
                           trim(line) + "\"");
            continue;
        }
        std::size_t eq = line.find('=');
        // Blank lines pass conf_line_form without having a "=", and are skipped here.
        if (eq == std::string::npos) continue;
        if (lower(trim(line.substr(0, eq))) != key) continue;
        // The first line for the port settles it, even when its setting can't be used; a later
        // line with the same key isn't reached.
        auto s = parse_setting(trim(line.substr(eq + 1)), problem);
        if (!s) problem = where + std::to_string(number) + " (" + key + "): " + problem;
        return s;
    }
    problem = unset + " (nor is " + key + " in ORBIT_FOSSIL_CONF " + conf + ")";
    return std::nullopt;
}

}  // namespace fossil_driver::detail
