// The export of the user file into cards of the address manager.
#pragma once

#include <string>

#include "formats/user.hpp"

namespace userexport {

// Both files sit in the current directory unless ORBIT_USEREXPORT_SOURCE or
// ORBIT_USEREXPORT_TARGET name other DOS paths.
constexpr const char* default_source = "users.dat";
constexpr const char* default_target = "users.krt";

std::string source_path();
std::string target_path();

// The fixed head of users.krt for the given number of cards.
formats::krt_header_typ header(std::int32_t cards);

// One user's card: synonym, name, street, town, telephone, level, calls and an empty field,
// each cut to 35 characters; the bytes behind each text are zero.
formats::krt_card_typ card(const formats::export_user_typ& user);

// The card of a record of the mailbox's current layout: the name is the first name and the
// surname joined by a blank.
formats::krt_card_typ card(const formats::user_typ& user);

// How the records of users.dat are read: the export layout (945 bytes) or, for a file that can
// only be the mailbox's current user file, its layout (7635 bytes).
enum class layout { export_records, current_records };

// The whole program; answers the exit code.
int run();

}  // namespace userexport
