// Reading one message header of mails.msg into its index record.
#pragma once

#include <functional>
#include <string>

#include "formats/mail_header.hpp"
#include "units/my_dos/my_dos.hpp"

namespace msgbase {

// The line as the keywords are matched against it: after the first colon (unless it ends the
// line) a run of blanks shrinks to one; a line without a blank behind its colon stays as it is.
std::string normalize(const std::string& line);
void normalize_in_place(std::string& line);

// info.dat for a run that takes one number per message: opened once, and held (read/write,
// deny all, as every open of it is) only while a number is taken, so that between two messages
// every mailbox line finds it as if it were closed. A file that loses its name meanwhile is
// opened afresh by its name.
class info_counter {
public:
    info_counter() = default;
    info_counter(const info_counter&) = delete;
    info_counter& operator=(const info_counter&) = delete;
    ~info_counter();
    // As my_dos::change_info: loads info.dat into `my_dos::info`, lets `change` alter it and
    // stores it again while it is held; when `change` answers false the file is left as it was.
    // `io` tells how it went.
    void change(const std::function<bool(formats::info_typ&)>& change);

private:
    my_dos::file_typ f_;
    bool open_ = false;
    void open_by_name();
};

enum class header_result {
    message,         // a header was read and numbered
    no_message,      // fewer than 4 bytes are left: no further message starts here
    info_failed,     // info.dat could not be read or written (`io` tells why)
    counter_at_end,  // info.dat's counter has no further number to hand out
};

// Reads the header at the position of f into rec and takes the message's number from info.dat.
header_result get_one_header(my_dos::file_typ& f, formats::mail_header& rec);
// The same with the number taken through a counter the caller keeps for the run.
header_result get_one_header(my_dos::file_typ& f, formats::mail_header& rec, info_counter& numbers);

// The same reading without the number: rec gets everything but `nummer` and `name`, and
// info.dat is not touched. Answers message or no_message. For a look at the base that must
// change nothing, and that finds the messages exactly where the indexer finds them.
header_result read_one_header(my_dos::file_typ& f, formats::mail_header& rec, std::string& file_name);

}  // namespace msgbase
