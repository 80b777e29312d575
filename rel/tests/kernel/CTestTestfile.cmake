# CMake generated Testfile for 
# Source directory: /work/wt/dos/tests/kernel
# Build directory: /work/wt/dos/rel/tests/kernel
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/dos/rel/tests/kernel/memory_test[1]_include.cmake")
include("/work/wt/dos/rel/tests/kernel/kernel_test[1]_include.cmake")
