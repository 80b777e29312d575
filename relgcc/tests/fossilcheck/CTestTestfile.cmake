# CMake generated Testfile for 
# Source directory: /work/wt/importers/tests/fossilcheck
# Build directory: /work/wt/importers/relgcc/tests/fossilcheck
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/importers/relgcc/tests/fossilcheck/fossilcheck_test[1]_include.cmake")
