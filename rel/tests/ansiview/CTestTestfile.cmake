# CMake generated Testfile for 
# Source directory: /work/wt/dos/tests/ansiview
# Build directory: /work/wt/dos/rel/tests/ansiview
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/dos/rel/tests/ansiview/ansiview_test[1]_include.cmake")
