// The ANSI viewer: the filter prompt, the directory search, each picture shown and answered by a key.
#pragma once

#include <string>

namespace ansiview {

// Clears the screen and hands the file's characters one by one to the DOS character output, up
// to its end or its first end-of-file mark (26); a file that cannot be opened leaves the screen
// empty.
void show_ansi(const std::string& path);

// Deletes the file; one that cannot be deleted stays, unreported.
void delete_file(const std::string& path);

// Clears the screen in the console's plain colours, the cursor at the top left, for the shell.
void leave_screen();

// The whole run: start screen, filter, every matching file. Gives the exit code.
int run();

}  // namespace ansiview
