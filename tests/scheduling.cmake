# The discovered cases that ctest starts first while it has no times of its own (see the end
# of CMakeLists.txt here). ctest reads this file after the test programs have listed their
# cases; a name that no longer matches is passed over without a word, so rename here too.
set_tests_properties("scan/ScanEndToEnd.RealPackageCorpus" PROPERTIES COST 170)
set_tests_properties("rpmdb/Databases.DamageGivesErrorRecordsAndEveryReadEnds" PROPERTIES COST 60)
set_tests_properties("tool/CorpusDocuments.AgreeWithRpmFieldByField" PROPERTIES COST 56)
set_tests_properties("scan/ScanPressure.EveryInputGetsItsLineWhateverTheMemoryLimit"
                     PROPERTIES COST 25)
set_tests_properties("remote/Remote.AShortRangeIsFollowedByTheRest" PROPERTIES COST 18)
set_tests_properties("remote/Remote.ManyLargeHeadersBehindASlowUrlStayNearTheBudget"
                     PROPERTIES COST 13)
