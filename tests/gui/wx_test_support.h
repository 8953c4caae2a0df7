#pragma once
// What every GUI test needs: the wx application (set up by the GUI tests' own main), pumping events
// until a condition holds, answering modal boxes and file dialogs without showing them (a modal
// dialog hook, as wxTEST_DIALOG does, but recording every box in order), finding controls by name,
// and screenshots kept under <build>/artifacts/screenshots/.
#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/window.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gui/preview_dialog.h"

namespace caldrix::test {

// This process's environment as a map, to hand a child a changed copy.
std::map<std::string, std::string> current_environment();

// Handles events (posted work, timers, paints) until pred holds or the time is up; returns pred().
bool pump_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The same, for waits on something that must happen: the failure names what was awaited and how
// long. The bound is generous (a busy machine is slow, never this slow).
testing::AssertionResult pump_until(const std::function<bool()>& pred, const std::string& what,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Handles events for about this long: only for showing that something does NOT happen meanwhile.
void pump_for(std::chrono::milliseconds duration);
// Handles every event already queued (posted work, pending layout), bounded by the time given.
void pump_pending(std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs script on the GUI thread once the modal loop of the next ShowModal has started (posted work
// runs inside modal loops too). The script may pump and must end the dialog.
void run_when_modal(std::function<void()> script);

// Gives the window the keyboard (X input focus) as a window manager would on a click; Xvfb has none,
// and without this, keys typed after another window went away reach nobody.
void focus_window(wxWindow* top_level);

// Moves the real pointer to the control's centre and waits until the toolkit would hand the pointer's
// events to the control: after a window grew, the controls' input areas follow only once the window
// manager has confirmed the new size, and a wheel turned before that reaches whatever was there.
testing::AssertionResult point_at(wxWindow* control);

// A control below root with this name (wxWindow::GetName), or null.
wxWindow* find_named(wxWindow* root, const std::string& name);
template <class T>
T* find(wxWindow* root, const std::string& name) {
    return dynamic_cast<T*>(find_named(root, name));
}

// <build>/artifacts/screenshots/<name>.png: the whole screen as a person sees it, window manager's
// frames included, with the window (and also, a dialog beside it, when given) raised and painted.
// Returns the path.
std::filesystem::path save_screenshot(wxWindow* window, const std::string& name, wxWindow* also = nullptr);
std::filesystem::path screenshots_dir();

// Waits until the window is mapped and viewable on the X server (a window manager maps it only
// after it has framed it), has at least its minimum size, and its queued layout has run.
testing::AssertionResult wait_until_on_screen(wxWindow* top_level);

// What a person needs of a shown window: every button at least its best size (a button squeezed to
// a line cannot be read or hit), every input control at least its best height, and every control
// that is shown lying inside the visible client area: inside its parent (inside the scrolled extent
// where the parent scrolls), and the window's client area inside the display's work area. Lists
// every fault.
testing::AssertionResult usable_layout(wxWindow* top_level);

// A box that was asked for while a BoxRecorder was active: a message box, or the run report (the
// one box at the end of a run with findings), whose sizes, collapsed and with its details open, are
// recorded with the screen area it must keep inside.
struct RecordedBox {
    std::string caption;
    std::string message;
    long style = 0;
    bool had_parent = false;
    wxWindow* parent = nullptr;  // compare only; it may be gone
    bool is_report = false;
    std::string details;   // the report's details
    wxSize size;           // the report's size as it opens (details collapsed)
    wxSize expanded_size;  // and with its details open
    wxRect screen;         // the client area of the display the report (or preview) is on
    // The preview before a run sends anything, recorded as a question (Yes sends, No cancels) whose
    // message is its summary; its size is recorded as the report's.
    bool is_preview = false;
    gui::PreviewContent preview;
    // Both of the report's sizes lie within the screen area.
    testing::AssertionResult fits_screen() const;
    bool is_error() const { return (style & wxICON_ERROR) != 0; }
    bool is_warning() const { return (style & wxICON_WARNING) != 0; }
    bool is_info() const { return (style & wxICON_INFORMATION) != 0; }
    bool is_question() const { return (style & wxYES_NO) != 0; }
};

// While alive: every message box (and run report, and preview) is recorded and answered without being
// shown (Yes for questions and previews unless answers are queued); every file dialog takes the next queued
// path (Cancel when none). Other dialogs are shown normally.
class BoxRecorder : public wxModalDialogHook {
  public:
    BoxRecorder() { Register(); }
    ~BoxRecorder() override { Unregister(); }

    std::vector<RecordedBox> boxes;
    std::deque<int> answers;                         // wxID_YES / wxID_NO for the next questions
    std::deque<std::string> file_paths;              // "" answers Cancel
    std::vector<std::string> file_dialogs;           // messages of the file dialogs shown
    std::function<void(const RecordedBox&)> on_box;  // called after recording
    bool show_previews = false;                      // previews are shown for real, not recorded

    std::vector<RecordedBox> of_kind(bool (RecordedBox::*kind)() const) const;
    std::string describe() const;  // every box, one per line, for failure messages

  protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog*) override {}
};

// The messages of the boxes, in order.
std::vector<std::string> messages(const std::vector<RecordedBox>& boxes);

}  // namespace caldrix::test
