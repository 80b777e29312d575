# CMake generated Testfile for 
# Source directory: /work/wt/dos/tests/console
# Build directory: /work/wt/dos/rel/tests/console
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/dos/rel/tests/console/console_model_test[1]_include.cmake")
include("/work/wt/dos/rel/tests/console/console_terminal_test[1]_include.cmake")
