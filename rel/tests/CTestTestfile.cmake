# CMake generated Testfile for 
# Source directory: /work/wt/dos/tests
# Build directory: /work/wt/dos/rel/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("acctmig")
subdirs("ansiview")
subdirs("charchart")
subdirs("console")
subdirs("dos")
subdirs("fossil")
subdirs("fossilcheck")
subdirs("hdrtab")
subdirs("importers")
subdirs("kernel")
subdirs("multi")
subdirs("userexport")
