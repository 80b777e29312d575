// The reader of a text list: a line with the file name, then a line with its description.
#pragma once

#include <string>

#include "units/importer/importer.hpp"

namespace txt_list {

// The next pair of lines, both taken whole; a name on the last line gets an empty description.
// False at the end of the list.
bool next_file(importer::text_list& list, std::string& name, std::string& description);

}  // namespace txt_list
