// Splitting files.bbs lines into name and description.
#include "listimport/files_bbs.hpp"

namespace files_bbs {

bool next_file(importer::text_list& list, std::string& name, std::string& description) {
    while (!list.at_end()) {
        std::string line = list.read_line();
        if (line.empty() || line.front() == ' ') continue;
        const auto blank = line.find(' ');
        name = line.substr(0, blank);
        description.clear();
        if (blank != std::string::npos) {
            const auto text = line.find_first_not_of(' ', blank);
            if (text != std::string::npos) description = line.substr(text);
        }
        return true;
    }
    return false;
}

}  // namespace files_bbs
