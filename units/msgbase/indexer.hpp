// Rebuilding mails.idx of a message base from mails.msg, numbered from info.dat.
#pragma once

#include <string>

namespace msgbase {

// What the run shows while it works: the indexer's own lines ("Bearbeite Nachrichten...", one
// "Bearbeite Nr.: n" per message in changing colours), or only its error messages, for a
// program that reports the rebuild in its own words.
enum class progress { shown, errors_only };

// Rebuilds mails.idx in the directory (CP437, as typed by the sysop) and answers the exit code:
// 0 when the new index is in place, 1 when the run failed (the old index is then kept).
int rebuild_index(std::string s1, progress shown = progress::shown);

}  // namespace msgbase
