add_test([=[ImportTerminal.TypedAnswersAndTheColouredCommentAndDescription]=]  /work/wt/importers/relclang/tests/import_terminal_test [==[--gtest_filter=ImportTerminal.TypedAnswersAndTheColouredCommentAndDescription]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[ImportTerminal.TypedAnswersAndTheColouredCommentAndDescription]=]  PROPERTIES WORKING_DIRECTORY /work/wt/importers/relclang/tests/importers SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==] TIMEOUT 300)
set(  import_terminal_test_TESTS ImportTerminal.TypedAnswersAndTheColouredCommentAndDescription)
