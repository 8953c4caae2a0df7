// Base forms and the message helper in a real window under Xvfb: icon, fixed width, construction
// order, the key hook, and boxes posted by workers (in order, one at a time, never attached to a
// window that is gone).
#include <gtest/gtest.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "gui/base_form.h"
#include "gui/ui_helper.h"
#include "gui/wx_test_support.h"

namespace caldrix::test {
namespace {

using gui::BaseDialog;
using gui::UIHelper;

// A form that records what its setup_ui could see, and every key its hook was given.
class ProbeDialog : public BaseDialog {
  public:
    static wxSize DEFAULT_SIZE() { return {500, -1}; }

    // The base's create() is called from this body, not from a base constructor, so its call to
    // setup_ui() reaches the override here and stored_ already holds its value. Called any
    // earlier, the override would not run.
    explicit ProbeDialog(std::string stored, std::optional<wxSize> size = std::nullopt)
        : stored_(std::move(stored)) {
        create(nullptr, std::nullopt, size, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "[CALDRIX] Probe",
               DEFAULT_SIZE());
    }

    // Copies what is ready at the moment of the call instead of checking it, so that the test can
    // compare the values once construction is over.
    void setup_ui() override {
        seen_in_setup = stored_;
        width_in_setup = GetSize().GetWidth();
        had_icon_in_setup = !GetIcons().IsEmpty();
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        // The 160-pixel height acts as the field's minimum. With the 10-pixel border on all sides
        // the content needs at least 180 pixels, which the fitting tests rely on.
        field = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxSize(-1, 160), wxTE_MULTILINE);
        sizer->Add(field, 1, wxEXPAND | wxALL, 10);
        SetSizer(sizer);
    }
    // The key is recorded and then handed to the base hook. Without that second step the typed
    // text might not reach the field, which the key test waits for.
    void on_key_event(wxKeyEvent& event) override {
        keys.push_back(event.GetKeyCode());
        BaseDialog::on_key_event(event);
    }

    // These initialisers run before the constructor body, so they do not wipe out what setup_ui()
    // writes during create().
    std::string seen_in_setup;
    int width_in_setup = 0;
    bool had_icon_in_setup = false;
    std::vector<int> keys;
    // Owned by the dialog as its child window; not to be used after destroy().
    wxTextCtrl* field = nullptr;

  private:
    std::string stored_;
};

TEST(BaseForms, ConstructionEndsInSetupUiAfterIconSizeAndCentring) {
    // A size passed to the constructor does not override the class's fixed width.
    auto* dialog = new ProbeDialog("stored before create", wxSize(900, 300));
    EXPECT_EQ(dialog->seen_in_setup, "stored before create");
    EXPECT_EQ(dialog->width_in_setup, 500);
    EXPECT_TRUE(dialog->had_icon_in_setup) << "the program icon comes from resources/icons/caldrix.png";
    EXPECT_EQ(dialog->GetTitle(), "[CALDRIX] Probe");
    // Equal minimum and maximum widths pin the form at 500 pixels, so the 900 asked for has no
    // effect.
    EXPECT_EQ(dialog->GetMinSize().GetWidth(), 500);
    EXPECT_EQ(dialog->GetMaxSize().GetWidth(), 500);
    dialog->destroy();
}

TEST(BaseForms, FittedFormIsNeverSmallerThanItsContentAndOpensCentred) {
    auto* dialog = new ProbeDialog("x");
    dialog->Show();
    dialog->fit_to_content(true);
    ASSERT_TRUE(wait_until_on_screen(dialog));
    // Read only once the form is on screen; this height is the lower limit that the resizing below
    // is measured against.
    const int fitted = dialog->GetSize().GetHeight();
    EXPECT_GT(fitted, 160) << "the content is a 160-pixel field plus borders";
    EXPECT_TRUE(usable_layout(dialog));
    // Centred on the screen's work area at its fitted size (a window manager may shift it by its frame).
    // The toolkit learns the position the window manager gave only some time after the window is mapped.
    const wxRect area = wxGetClientDisplayRect();
    // Compares centre points and reads the form's rectangle anew at each poll. In a work area 1280
    // wide starting at 0, the centre is 640, so a form 500 wide passes with its left edge from 370
    // to 410.
    const auto centred = [&] {
        const wxRect rect = dialog->GetScreenRect();
        return std::abs(rect.x + rect.width / 2 - (area.x + area.width / 2)) <= 20 &&
               std::abs(rect.y + rect.height / 2 - (area.y + area.height / 2)) <= 40;
    };
    EXPECT_TRUE(pump_until(centred, "the form to be centred on the work area"))
        << "at " << dialog->GetScreenRect().x << "," << dialog->GetScreenRect().y << " size "
        << dialog->GetSize().GetWidth() << "x" << dialog->GetSize().GetHeight() << " in a work area of "
        << area.width << "x" << area.height;
    // The width asked for is already the fixed one, so only the height limit is tested here.
    dialog->SetSize(wxSize(500, 40));
    EXPECT_TRUE(pump_until([&] { return dialog->GetSize().GetHeight() == fitted; },
                           "the form to keep its content's height when asked for less"));
    // Now the width is too small and the height is allowed. The expected 500 by 400 holds only
    // while the fitted height is no more than 400.
    dialog->SetSize(wxSize(200, 400));
    EXPECT_TRUE(pump_until([&] { return dialog->GetSize() == wxSize(500, 400); },
                           "the form to keep its width and take the larger height"));
    dialog->destroy();
}

TEST(BaseForms, ContentWiderThanTheDefaultWidthWidensTheForm) {
    auto* dialog = new ProbeDialog("x");
    // Must come before fit_to_content(), which measures the content. 640 pixels plus two 10-pixel
    // borders give the 660 expected below, well over the default 500.
    dialog->field->SetMinSize(wxSize(640, 160));  // a larger font or a longer text, say
    dialog->Show();
    dialog->fit_to_content(true);
    ASSERT_TRUE(wait_until_on_screen(dialog));
    EXPECT_GE(dialog->GetClientSize().GetWidth(), 660);
    EXPECT_TRUE(usable_layout(dialog));
    dialog->destroy();
}

TEST(BaseForms, MissingIconFileLeavesThePlatformIcon) {
    auto* dialog = new BaseDialog(nullptr);
    // Emptied first, so that an icon found afterwards can only come from the set_app_icon() calls
    // below.
    dialog->SetIcons(wxIconBundle());
    dialog->set_app_icon("/nonexistent/caldrix.png");
    EXPECT_TRUE(dialog->GetIcons().IsEmpty());
    dialog->set_app_icon(gui::ICON_PATH());
    EXPECT_FALSE(dialog->GetIcons().IsEmpty());
    EXPECT_EQ(dialog->GetTitle(), gui::DEFAULT_TITLE());
    EXPECT_EQ(dialog->GetSize().GetWidth(), 400);
    dialog->destroy();
}

TEST(BaseForms, KeyHookSeesKeysFirstAndPassesThemOn) {
#ifdef _WIN32
    GTEST_SKIP() << "the simulated keys never reached the field under Wine (waited 60 s)";
#endif
    auto* dialog = new ProbeDialog("x");
    dialog->Show();
    focus_window(dialog);
    // Simulated keys go to whichever window has the focus, so typing waits until the field really
    // has it.
    dialog->field->SetFocus();
    ASSERT_TRUE(pump_until([&] { return dialog->field->HasFocus(); }, "the field's focus"));
    wxUIActionSimulator sim;
    sim.Text("ab");
    ASSERT_TRUE(
        pump_until([&] { return dialog->field->GetValue() == "ab"; }, "the typed text to reach the field"))
        << "the field holds '" << dialog->field->GetValue() << "'";
    // At least one key for each of the two letters; further key events do not fail the test.
    EXPECT_GE(dialog->keys.size(), 2u);
    dialog->destroy();
}

TEST(MessageHelper, WorkerBoxesReturnAtOnceAndAppearOneAfterAnotherInOrder) {
    BoxRecorder boxes;
    // Stays -1 if the callback never gets as far as counting, which then fails the comparison with
    // 1.
    int shown_while_first_open = -1;
    boxes.on_box = [&](const RecordedBox&) {
        // Only the first box takes the count. Box two or three would otherwise pump again and
        // overwrite it.
        if (boxes.boxes.size() != 1) return;
        // While the first box is open its modal loop keeps handling posted work; the others wait.
        pump_for(std::chrono::milliseconds(200));
        shown_while_first_open = static_cast<int>(boxes.boxes.size());
    };
    std::atomic<bool> worker_done{false};
    std::thread worker([&] {
        for (const char* text : {"first", "second", "third"})
            UIHelper::show_warning(text, "[CALDRIX] Warning", true);
        worker_done = true;
    });
    // Joining before any pumping is the point: this thread handles no events meanwhile, so a call
    // that waited for its box would hang here.
    worker.join();
    EXPECT_TRUE(worker_done);
    EXPECT_TRUE(boxes.boxes.empty()) << "the worker returned before any box was shown";
    ASSERT_TRUE(pump_until([&] { return boxes.boxes.size() == 3; }, "three boxes")) << boxes.describe();
    EXPECT_EQ(shown_while_first_open, 1) << "a posted box opened on top of another";
    std::vector<std::string> order;
    for (const auto& box : boxes.boxes) {
        order.push_back(box.message);
        EXPECT_EQ(box.caption, "[CALDRIX] Warning");
        EXPECT_TRUE(box.is_warning());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(MessageHelper, BoxesAttachToTheWindowInFrontAndNeverToOneThatIsGone) {
    struct Case {
        const char* name;
        bool wait_for_deletion;  // false: the box arrives while the window is being destroyed
    };
    for (const Case& c : {Case{"being destroyed", false}, Case{"deleted", true}}) {
        SCOPED_TRACE(c.name);
        BoxRecorder boxes;
        auto* frame = new wxFrame(nullptr, wxID_ANY, "front");
        frame->Show();
        UIHelper::set_actual_parent(frame);
        UIHelper::show_info("while alive", "[CALDRIX] Information", true);
        ASSERT_TRUE(pump_until([&] { return boxes.boxes.size() == 1; }, "the box"));
        EXPECT_EQ(boxes.boxes[0].parent, frame);

        // Destroy() on a frame defers the deletion, and this reference turns null when it happens,
        // where a plain pointer would dangle.
        wxWeakRef<wxFrame> alive(frame);
        frame->Destroy();
        if (c.wait_for_deletion) {
            ASSERT_TRUE(pump_until([&] { return !alive; }, "the frame's deletion"));
        }
        // Joined at once, so the box is requested before this thread pumps again. In the first
        // case the frame's deletion is then still pending.
        std::thread([] { UIHelper::show_error("after the window", "[CALDRIX] Error", true); }).join();
        ASSERT_TRUE(pump_until([&] { return boxes.boxes.size() == 2; }, "the second box"));
        EXPECT_FALSE(boxes.boxes[1].had_parent);
        EXPECT_TRUE(boxes.boxes[1].is_error());
        // Already true in the second case; in the first it keeps the old frame from lasting into
        // the next pass.
        EXPECT_TRUE(pump_until([&] { return !alive; }, "the frame's deletion"));
    }
    // The parent is shared by the whole process, so it is cleared for the tests that follow.
    UIHelper::set_actual_parent(nullptr);
}

TEST(MessageHelper, ConfirmationAnswersOnTheGuiThreadAndOnlyThroughTheCallbackFromWorkers) {
    BoxRecorder boxes;
    // Used up in order: No for the call with a callback, Yes for the plain one, No for the
    // worker's.
    boxes.answers = {wxID_NO, wxID_YES, wxID_NO};
    std::vector<bool> called;
    EXPECT_EQ(UIHelper::ask_confirmation("Proceed?", "[CALDRIX] Confirmation", false,
                                         [&](bool yes) { called.push_back(yes); }),
              std::optional<bool>(false));
    EXPECT_EQ(UIHelper::ask_confirmation("Proceed?"), std::optional<bool>(true));

    // Starts as true so that the empty result below must have come from the call.
    std::optional<bool> from_worker = true;
    std::thread([&] {
        from_worker = UIHelper::ask_confirmation("From a worker?", "[CALDRIX] Confirmation", true,
                                                 [&](bool yes) { called.push_back(yes); });
    }).join();
    EXPECT_EQ(from_worker, std::nullopt);
    // One entry is from the first call on this thread, the other from the worker's box, which is
    // answered only during this pumping. The plain call had no callback, so its Yes is not in the
    // list.
    ASSERT_TRUE(pump_until([&] { return called.size() == 2; }, "both callbacks"));
    EXPECT_EQ(called, (std::vector<bool>{false, false}));
    ASSERT_EQ(boxes.boxes.size(), 3u);
    EXPECT_TRUE(boxes.boxes[2].is_question());
    EXPECT_EQ(boxes.boxes[2].caption, "[CALDRIX] Confirmation");
}

}  // namespace
}  // namespace caldrix::test
