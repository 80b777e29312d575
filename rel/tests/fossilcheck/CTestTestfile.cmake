# CMake generated Testfile for 
# Source directory: /work/wt/dos/tests/fossilcheck
# Build directory: /work/wt/dos/rel/tests/fossilcheck
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/dos/rel/tests/fossilcheck/fossilcheck_test[1]_include.cmake")
