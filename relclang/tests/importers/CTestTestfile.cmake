# CMake generated Testfile for 
# Source directory: /work/wt/importers/tests/importers
# Build directory: /work/wt/importers/relclang/tests/importers
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/importers/relclang/tests/importers/importer_layout_test[1]_include.cmake")
include("/work/wt/importers/relclang/tests/importers/copy_files_test[1]_include.cmake")
include("/work/wt/importers/relclang/tests/importers/importers_test[1]_include.cmake")
include("/work/wt/importers/relclang/tests/importers/import_terminal_test[1]_include.cmake")
include("/work/wt/importers/relclang/tests/importers/import_held_test[1]_include.cmake")
