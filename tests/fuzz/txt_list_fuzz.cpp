// Fuzz target: a text list (name line, description line) through its reader, the layout and the import.
#include "tests/fuzz/list_import_fuzz.hpp"
#include "textimport/txt_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    list_fuzz::run(data, size, "liste.txt", txt_list::next_file, false);
    return 0;
}
