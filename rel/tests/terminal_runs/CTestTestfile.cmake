# CMake generated Testfile for 
# Source directory: /work/wt/dos/tests/terminal_runs
# Build directory: /work/wt/dos/rel/tests/terminal_runs
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/dos/rel/tests/terminal_runs/terminal_runs_test[1]_include.cmake")
include("/work/wt/dos/rel/tests/terminal_runs/terminal_lines_test[1]_include.cmake")
