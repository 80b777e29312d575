// Reading one message header of mails.msg into its index record.
#pragma once

#include <string>

#include "formats/mail_header.hpp"
#include "units/my_dos/my_dos.hpp"

namespace msgbase {

// The line as the keywords are matched against it: after the first colon (unless it ends the
// line) a run of blanks shrinks to one; a line without a blank behind its colon stays as it is.
std::string normalize(const std::string& line);
void normalize_in_place(std::string& line);

enum class header_result {
    message,          // a header was read and numbered
    no_message,       // fewer than 4 bytes are left: no further message starts here
    info_failed,      // info.dat could not be read or written (`io` tells why)
    counter_at_end,   // info.dat's counter has no further number to hand out
};

// Reads the header at the position of f into rec and takes the message's number from info.dat.
header_result get_one_header(my_dos::file_typ& f, formats::mail_header& rec);

// The same reading without the number: rec gets everything but `nummer` and `name`, and
// info.dat is not touched. Answers message or no_message. For a look at the base that must
// change nothing, and that finds the messages exactly where the indexer finds them.
header_result read_one_header(my_dos::file_typ& f, formats::mail_header& rec, std::string& file_name);

}  // namespace msgbase
