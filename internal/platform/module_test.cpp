#include "internal/platform/module.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// The build puts the form module beside the program; this test program lives elsewhere and
// finds it in the program's folder.
TEST(LoadModuleEntry, FindsTheProgramsModuleAndItsEntry) {
  auto entry = LoadModuleEntry("vasquil-forms.so", "corvalen_form_library");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_NE(*entry, nullptr);
  // Loaded once: a second lookup gives the same address.
  auto again = LoadModuleEntry("vasquil-forms.so", "corvalen_form_library");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *entry);
}

TEST(LoadModuleEntry, SaysWhatIsMissing) {
  auto none = LoadModuleEntry("vasquil-no-such-module.so", "entry");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("vasquil-no-such-module.so not found beside "), std::string::npos)
      << none.error().message();

  auto noEntry = LoadModuleEntry("vasquil-forms.so", "no_such_entry");
  ASSERT_FALSE(noEntry);
  EXPECT_NE(noEntry.error().message().find("has no entry no_such_entry"), std::string::npos)
      << noEntry.error().message();
}

}  // namespace
}  // namespace platform
