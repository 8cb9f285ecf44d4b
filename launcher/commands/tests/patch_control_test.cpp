/*
 * Tests the process-wide active-download slot and the pause, resume and cancel commands that act
 * on the control stored in it. TearDown empties the slot so that no control carries over into the
 * next test.
 */
#include "zelkor/commands/patch_control.h"

#include <gtest/gtest.h>

#include <memory>

#include "zelkor/test_support/test.h"

namespace zelkor::commands {
namespace {

class PatchControlTest : public testing::Test {
 protected:
  void TearDown() override { set_active_download(nullptr); }
};

// With no control stored, every command fails with the same text and the slot stays empty.
TEST_F(PatchControlTest, EveryCommandFailsWithAnEmptySlot) {
  set_active_download(nullptr);
  for (auto command : {&pause_patch, &resume_patch, &cancel_patch}) {
    auto status = command();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "No active download");
  }
  EXPECT_EQ(active_download(), nullptr);
}

TEST_F(PatchControlTest, CommandsSetTheFlagsOfTheControlInTheSlot) {
  auto control = patch::DownloadControl::create();
  set_active_download(control);
  EXPECT_EQ(active_download(), control);

  // The commands set flags that take effect right away: a second pause is harmless, and each
  // resume clears the pause.
  ASSERT_OK(resume_patch());  // resume without a pause
  EXPECT_FALSE(control->paused());
  ASSERT_OK(pause_patch());
  ASSERT_OK(pause_patch());
  EXPECT_TRUE(control->paused());
  ASSERT_OK(resume_patch());
  EXPECT_FALSE(control->paused());

  ASSERT_OK(pause_patch());
  ASSERT_TRUE(cancel_patch());  // cancel while paused clears the pause
  EXPECT_TRUE(control->cancelled());
  EXPECT_FALSE(control->paused());
  ASSERT_OK(resume_patch());  // a cancelled control stays cancelled
  EXPECT_TRUE(control->cancelled());
}

// Storing a control replaces the previous one and releases it, so commands reach only the newest.
// claim_active_download stores only into an empty slot and returns whether it did.
TEST_F(PatchControlTest, TheSlotHoldsOnlyTheControlStoredLast) {
  auto first = patch::DownloadControl::create();
  std::weak_ptr<patch::DownloadControl> first_seen = first;
  set_active_download(std::move(first));
  auto second = patch::DownloadControl::create();
  set_active_download(second);
  EXPECT_TRUE(first_seen.expired());  // the old reference was released

  ASSERT_TRUE(cancel_patch());
  EXPECT_TRUE(second->cancelled());

  // A claim leaves a held slot alone and fills an empty one.
  auto third = patch::DownloadControl::create();
  EXPECT_FALSE(claim_active_download(third));
  EXPECT_EQ(active_download(), second);
  set_active_download(nullptr);
  EXPECT_EQ(active_download(), nullptr);
  EXPECT_TRUE(claim_active_download(third));
  EXPECT_EQ(active_download(), third);
}

}  // namespace
}  // namespace zelkor::commands
