// The progress dialog driven from a worker thread the way the BOM run drives it: steps, messages,
// Cancel, and updates that race with the dialog's destruction.
#include <gtest/gtest.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <atomic>
#include <thread>

#include "gui/progress_dialog.h"
#include "gui/wx_test_support.h"

namespace caldrix::test {
namespace {

using gui::ProgressDialog;

TEST(ProgressDialog, WorkerStepsFillTheBarAndTheLastMessageStaysWithinTheWidth) {
    auto* dialog = new ProgressDialog(nullptr, "Initializing...", 2);
    dialog->Show();
    auto reporter = dialog->reporter();
    std::thread([reporter] {
        reporter->set_message("Preparing catalogs");
        reporter->set_progress(1);
        reporter->set_message("Uploading the part list and linking it to every catalog it uses");
        reporter->set_progress(2);
    }).join();
    ASSERT_TRUE(pump_until([&] { return dialog->progress_bar->GetValue() == 2; }, "the second step"));
    EXPECT_EQ(dialog->progress_bar->GetRange(), 2);
    EXPECT_EQ(dialog->message_label->GetLabel(),
              "Uploading the part list and linking it to every catalog it uses");
    EXPECT_EQ(dialog->GetSize().GetWidth(), 500);
    EXPECT_FALSE(dialog->is_cancelled());
    ASSERT_TRUE(wait_until_on_screen(dialog));
    EXPECT_TRUE(usable_layout(dialog));
    save_screenshot(dialog, "progress_dialog");
    dialog->destroy();
}

TEST(ProgressDialog, CancelRaisesTheFlagDisablesTheButtonAndSaysSo) {
#ifdef _WIN32
    GTEST_SKIP() << "the simulated click on Cancel never reached the button under Wine (waited 60 s)";
#endif
    auto* dialog = new ProgressDialog(nullptr, "Initializing...", 3);
    dialog->Show();
    auto reporter = dialog->reporter();
    ASSERT_TRUE(wait_until_on_screen(dialog));
    EXPECT_TRUE(usable_layout(dialog));

    // A real click on the button.
    wxUIActionSimulator sim;
    const wxRect button = dialog->cancel_btn->GetScreenRect();
    sim.MouseMove(button.GetLeft() + button.GetWidth() / 2, button.GetTop() + button.GetHeight() / 2);
    sim.MouseClick();
    ASSERT_TRUE(pump_until([&] { return reporter->is_cancelled(); }, "the click on Cancel"));
    EXPECT_FALSE(dialog->cancel_btn->IsEnabled());
    EXPECT_EQ(dialog->message_label->GetLabel(), ProgressDialog::CANCELLING_TEXT);
    EXPECT_TRUE(dialog->IsShown()) << "the owner closes it once the work has stopped";
    save_screenshot(dialog, "progress_dialog_cancelling");
    dialog->destroy();
}

// The worker's end (its posted destroy) and the user's Cancel meet: the destroy is queued when the
// click's handler starts. The handler updates the dialog without running queued work, so the dialog
// outlives its own handler and goes afterwards.
TEST(ProgressDialog, DestroyQueuedDuringCancelRunsOnlyAfterTheClickHandler) {
    auto* dialog = new ProgressDialog(nullptr, "Initializing...", 3);
    dialog->Show();
    ASSERT_TRUE(wait_until_on_screen(dialog));
    wxWeakRef<ProgressDialog> alive(dialog);
    auto reporter = dialog->reporter();
    std::thread([reporter] {
        reporter->set_progress(2);
        reporter->destroy();
    }).join();

    wxCommandEvent click(wxEVT_BUTTON, dialog->cancel_btn->GetId());
    click.SetEventObject(dialog->cancel_btn);
    dialog->cancel_btn->ProcessWindowEvent(click);
    ASSERT_TRUE(alive) << "the dialog was deleted while its Cancel handler ran";
    EXPECT_TRUE(reporter->is_cancelled());
    EXPECT_EQ(dialog->message_label->GetLabel(), ProgressDialog::CANCELLING_TEXT);
    EXPECT_EQ(dialog->progress_bar->GetValue(), 0) << "queued work ran inside the click's handler";
    ASSERT_TRUE(pump_until([&] { return !alive; }, "the queued destroy after the Cancel"));
}

TEST(ProgressDialog, WithoutCancelThereIsNoButtonAndTheFlagStaysDown) {
    auto* dialog = new ProgressDialog(nullptr, "Working", 100, false);
    dialog->Show();
    EXPECT_EQ(dialog->cancel_btn, nullptr);
    EXPECT_EQ(find_named(dialog, "cancel_btn"), nullptr);
    ASSERT_TRUE(wait_until_on_screen(dialog));
    EXPECT_TRUE(usable_layout(dialog));
    dialog->Close();  // the close box does not cancel what cannot be cancelled
    pump_pending();
    EXPECT_FALSE(dialog->is_cancelled());
    dialog->destroy();
}

TEST(ProgressDialog, UpdatesPostedAroundDestructionAreAppliedFirstOrDropped) {
    for (int round = 0; round < 10; ++round) {
        auto* dialog = new ProgressDialog(nullptr, "Initializing...", 1000);
        dialog->Show();
        wxWeakRef<ProgressDialog> alive(dialog);
        auto reporter = dialog->reporter();
        std::atomic<bool> deleted{false};
        std::thread worker([&, reporter] {
            for (int i = 0; i <= 1000; i += 50) {
                reporter->set_progress(i);
                reporter->set_message("step " + std::to_string(i));
            }
            reporter->destroy();
            // A careless owner goes on posting; some of these arrive while the dialog is being
            // destroyed, the rest once it is deleted. They must find it gone and do nothing.
            for (int i = 0; i < 20 + round; ++i) reporter->set_message("late");
            while (!deleted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int i = 0; i < 20; ++i) {
                reporter->set_message("after deletion");
                reporter->pulse();
                reporter->set_progress(i);
            }
            reporter->destroy();
        });
        // Meanwhile the GUI thread handles events, so updates interleave with the worker's posting.
        const bool gone = static_cast<bool>(pump_until([&] { return !alive; }, "the posted destroy"));
        deleted = true;
        worker.join();
        ASSERT_TRUE(gone) << "destroy was posted";
        pump_pending();  // the updates posted after deletion run now
        EXPECT_FALSE(reporter->is_cancelled());
    }
}

// Notes the bar's value at the moment the dialog is really deleted.
class WatchedProgressDialog : public ProgressDialog {
  public:
    WatchedProgressDialog(int* value_at_deletion)
        : ProgressDialog(nullptr, "Initializing...", 3), out_(value_at_deletion) {}
    ~WatchedProgressDialog() override { *out_ = progress_bar->GetValue(); }

  private:
    int* out_;
};

TEST(ProgressDialog, DestroyPostedByTheWorkerComesAfterItsEarlierUpdates) {
    int value_at_deletion = -1;
    auto* dialog = new WatchedProgressDialog(&value_at_deletion);
    dialog->Show();
    wxWeakRef<ProgressDialog> alive(dialog);
    auto reporter = dialog->reporter();
    std::thread([reporter] {
        reporter->set_progress(1);
        reporter->set_progress(2);
        reporter->set_progress(3);
        reporter->destroy();
    }).join();
    EXPECT_EQ(dialog->progress_bar->GetValue(), 0) << "everything was posted, nothing ran yet";
    ASSERT_TRUE(pump_until([&] { return !alive; }, "the posted destroy"));
    EXPECT_EQ(value_at_deletion, 3);
}

}  // namespace
}  // namespace caldrix::test
