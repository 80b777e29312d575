# CMake generated Testfile for 
# Source directory: /work/wt/importers/tests/fossil
# Build directory: /work/wt/importers/relgcc/tests/fossil
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/importers/relgcc/tests/fossil/fossil_driver_test[1]_include.cmake")
include("/work/wt/importers/relgcc/tests/fossil/fossil_line_test[1]_include.cmake")
include("/work/wt/importers/relgcc/tests/fossil/fossil_door_test[1]_include.cmake")
