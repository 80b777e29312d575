// The reader of a files.bbs list: one file per line, the name before the first blank.
#pragma once

#include <string>

#include "units/importer/importer.hpp"

namespace files_bbs {

// The next file line of the list: lines that are empty or begin with a blank continue a
// description and are passed over. False at the end of the list.
bool next_file(importer::text_list& list, std::string& name, std::string& description);

}  // namespace files_bbs
