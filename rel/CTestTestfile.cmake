# CMake generated Testfile for 
# Source directory: /work/wt/dos
# Build directory: /work/wt/dos/rel
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("formats")
subdirs("platform")
subdirs("units")
subdirs("kernel")
subdirs("hdrtab")
subdirs("listimport")
subdirs("textimport")
subdirs("acctmig")
subdirs("userexport")
subdirs("ansiview")
subdirs("charchart")
subdirs("fossilcheck")
subdirs("bench")
subdirs("tests")
