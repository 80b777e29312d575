# CMake generated Testfile for 
# Source directory: /work/wt/importers/tests/charchart
# Build directory: /work/wt/importers/relgcc/tests/charchart
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/importers/relgcc/tests/charchart/charchart_test[1]_include.cmake")
