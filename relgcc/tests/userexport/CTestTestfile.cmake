# CMake generated Testfile for 
# Source directory: /work/wt/importers/tests/userexport
# Build directory: /work/wt/importers/relgcc/tests/userexport
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/importers/relgcc/tests/userexport/userexport_test[1]_include.cmake")
