// The two directories that the copy tests copy between, fresh for every test.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/support/test_support.hpp"
#include "units/my_dos/my_dos.hpp"

namespace import_test {

struct copy_dirs {
    test_support::temp_dir root;
    std::string src = (root / "src").string() + "\\";  // as DOS paths, ready for a name
    std::string dst = (root / "dst").string() + "\\";
    copy_dirs() {
        my_dos::start_up(my_dos::version::importer);
        std::filesystem::create_directory(root / "src");
        std::filesystem::create_directory(root / "dst");
    }
    // How many entries the destination holds.
    std::size_t copied() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root / "dst")) ++n;
        return n;
    }
};

}  // namespace import_test
