# Time budgets that only a hang exceeds, for tests whose point is that they finish at all.
# ctest reads this file after the test programs have listed their cases; a name that no longer
# matches is passed over without a word, so rename here too.
set_tests_properties(
  "rpm/PackageFile.OverlappingStringEntriesWithHugeCountsOpenInLinearTime"
  PROPERTIES TIMEOUT 300)
set_tests_properties(
  "rpm/OpenPath.AnInterruptionEndsTheWaitsOfANamedPipeAtASignal"
  PROPERTIES TIMEOUT 60)
