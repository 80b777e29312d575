// Taking a text list apart into name and description lines.
#include "textimport/txt_list.hpp"

namespace txt_list {

bool next_file(importer::text_list& list, std::string& name, std::string& description) {
    if (list.at_end()) return false;
    name = list.read_line();
    description = list.read_line();
    return true;
}

}  // namespace txt_list
