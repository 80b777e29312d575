# CMake generated Testfile for 
# Source directory: /work/wt/dos/tests/fossil
# Build directory: /work/wt/dos/rel/tests/fossil
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/dos/rel/tests/fossil/fossil_driver_test[1]_include.cmake")
include("/work/wt/dos/rel/tests/fossil/fossil_line_test[1]_include.cmake")
include("/work/wt/dos/rel/tests/fossil/fossil_door_test[1]_include.cmake")
