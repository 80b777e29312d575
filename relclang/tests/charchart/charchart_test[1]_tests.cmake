add_test([=[charchart.the_chart_in_a_terminal_and_through_a_pipe]=]  /work/wt/importers/relclang/tests/charchart_test [==[--gtest_filter=charchart.the_chart_in_a_terminal_and_through_a_pipe]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[charchart.the_chart_in_a_terminal_and_through_a_pipe]=]  PROPERTIES WORKING_DIRECTORY /work/wt/importers/relclang/tests/charchart SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==] TIMEOUT 300)
set(  charchart_test_TESTS charchart.the_chart_in_a_terminal_and_through_a_pipe)
