# Tests that stay heavy on purpose, with the weight they carry in ctest: a TIMEOUT of their own
# where they read hundreds of megabytes on one thread (many times their time on a quiet machine,
# so that only a hang fails them on a busy one), and PROCESSORS where they run several threads or
# programs at once, so that `ctest --parallel` counts them as the cores they take. Included by the
# ctest file of every test folder (a name of another folder is no test there and is passed over).
set_tests_properties(
  BoundedInput.RunningOutOfMemoryNeverAborts
  BoundedInput.TaxPackCountsTheDocumentThatRanOutAsOneRow
  PictureBombs.DeclaredSizeIsCheckedBeforeTheDataAreInflated
  BudgetCommand.AStopLeavesTheFolderAsItWas
  TidyUndo.ALargeRecordApplyWritesIsUndoneWhole
  Docx.DocumentPartCeiling
  WriterFiles.AKillAtAnyRenameLeavesNothingAndKeepsPairsTogether
  WriterFiles.WorkOnDisksWithoutModesLinksOrExchanges
  PROPERTIES TIMEOUT 1800)
set_tests_properties(
  StopAtRandomMoments.EveryWriterKeepsWhatWasThereOrWritesItWhole
  FolderThreads.BatchOfScansKeepsToItsWorkers
  OCRReal.PicturesReadInListsReadAsEachAlone
  PROPERTIES PROCESSORS 4 TIMEOUT 1800)
