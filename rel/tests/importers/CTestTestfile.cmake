# CMake generated Testfile for 
# Source directory: /work/wt/dos/tests/importers
# Build directory: /work/wt/dos/rel/tests/importers
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/dos/rel/tests/importers/importer_layout_test[1]_include.cmake")
include("/work/wt/dos/rel/tests/importers/copy_files_test[1]_include.cmake")
include("/work/wt/dos/rel/tests/importers/importers_test[1]_include.cmake")
include("/work/wt/dos/rel/tests/importers/import_terminal_test[1]_include.cmake")
include("/work/wt/dos/rel/tests/importers/import_held_test[1]_include.cmake")
