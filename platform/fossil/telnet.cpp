// Telnet on a FOSSIL line: the input filter, our answers, the offer.
#include "platform/fossil/telnet.hpp"

namespace fossil_driver::telnet {

int take(state& s, std::uint8_t c, std::string& reply) {
    using phase = state::phase;
    switch (s.at) {
    case phase::data:
        if (c == iac) {
            s.at = phase::iac;
            return -1;
        }
        // Only a NUL directly after a CR in the data is swallowed; any other NUL is passed on.
        // Commands in between leave after_cr as it was, so CR, a command, NUL still loses the NUL.
        if (s.after_cr && c == 0) {
            s.after_cr = false;
            return -1;
        }
        s.after_cr = c == 13;
        return c;
    case phase::iac:
        // Set beforehand, so that a command without an option byte ends here and is dropped.
        s.at = phase::data;
        if (c == iac) {
            s.after_cr = false;
            return c;
        }
        if (c >= will && c <= dont) {
            s.cmd = c;
            s.at = phase::option;
        } else if (c == sb) {
            s.at = phase::sub;
        }
        return -1;
    case phase::option: {
        s.at = phase::data;
        std::uint8_t answer = 0;
        // An example: 255 253 24 (DO option 24) is answered with 255 252 24. WONT and DONT leave
        // answer at 0.
        if (s.cmd == do_ && c != opt_echo && c != opt_sga) answer = wont;
        if (s.cmd == will && c != opt_sga) answer = dont;
        if (answer) {
            reply += static_cast<char>(iac);
            reply += static_cast<char>(answer);
            reply += static_cast<char>(c);
        }
        return -1;
    }
    case phase::sub:
        if (c == iac) s.at = phase::sub_iac;
        return -1;
    // Only IAC SE ends a subnegotiation; a doubled IAC inside it returns to skipping.
    case phase::sub_iac: s.at = c == se ? phase::data : phase::sub; return -1;
    }
    return -1;
}

const std::string& greeting() {
    static const std::string hello{static_cast<char>(iac), static_cast<char>(will), static_cast<char>(opt_echo),
                                   static_cast<char>(iac), static_cast<char>(will), static_cast<char>(opt_sga)};
    return hello;
}

}  // namespace fossil_driver::telnet
