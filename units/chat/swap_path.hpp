// The swap file's path as the chat and its setup both join it from the path they are given.
#pragma once

#include <string>

namespace chat {

// The name is joined to the path as it stands, as the mailbox's doors always did, so a directory
// given without its separator puts the file beside it, under a longer name. Both programs keep
// that, so they agree on the file; where the path names an existing directory, the sysop is told
// on standard error which file is used and that a trailing "/" puts it inside.
void tell_if_directory(const char* program, const std::string& swap_path);

}  // namespace chat
