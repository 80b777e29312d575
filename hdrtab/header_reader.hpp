// Reading one message header of mails.msg into its index record.
#pragma once

#include <string>

#include "formats/mail_header.hpp"
#include "units/my_dos/my_dos.hpp"

namespace hdrtab {

// The line as the keywords are matched against it: after the first colon (unless it ends the
// line) a run of blanks shrinks to one; a line without a blank behind its colon stays as it is.
std::string normalize(const std::string& line);

// Reads the header at the position of f into rec and takes the message's number from info.dat.
// False when fewer than 4 bytes are left, so no further message starts here.
bool get_one_header(my_dos::file_typ& f, formats::mail_header& rec);

}  // namespace hdrtab
