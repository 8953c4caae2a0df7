#pragma once
// What every GUI test needs: the wx application (set up by the GUI tests' own main), pumping events
// until a condition holds, answering modal boxes and file dialogs without showing them (a modal
// dialog hook, as wxTEST_DIALOG does, but recording every box in order), finding controls by name,
// and screenshots kept under <build>/artifacts/screenshots/.
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/window.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace caldrix::test {

// Handles events (posted work, timers, paints) until pred holds or the time is up; returns pred().
bool pump_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Handles events for about this long.
void pump_for(std::chrono::milliseconds duration);

// Runs script on the GUI thread once the modal loop of the next ShowModal has started (posted work
// runs inside modal loops too). The script may pump and must end the dialog.
void run_when_modal(std::function<void()> script);

// Gives the window the keyboard (X input focus) as a window manager would on a click; Xvfb has none,
// and without this, keys typed after another window went away reach nobody.
void focus_window(wxWindow* top_level);

// A control below root with this name (wxWindow::GetName), or null.
wxWindow* find_named(wxWindow* root, const std::string& name);
template <class T>
T* find(wxWindow* root, const std::string& name) {
    return dynamic_cast<T*>(find_named(root, name));
}

// <build>/artifacts/screenshots/<name>.png of what the screen shows of the window (and of also, a
// dialog beside it, when given); returns the path.
std::filesystem::path save_screenshot(wxWindow* window, const std::string& name, wxWindow* also = nullptr);
std::filesystem::path screenshots_dir();

// A box that was asked for while a BoxRecorder was active.
struct RecordedBox {
    std::string caption;
    std::string message;
    long style = 0;
    bool had_parent = false;
    wxWindow* parent = nullptr;  // compare only; it may be gone
    bool is_error() const { return (style & wxICON_ERROR) != 0; }
    bool is_warning() const { return (style & wxICON_WARNING) != 0; }
    bool is_info() const { return (style & wxICON_INFORMATION) != 0; }
    bool is_question() const { return (style & wxYES_NO) != 0; }
};

// While alive: every message box is recorded and answered without being shown (Yes for questions
// unless answers are queued); every file dialog takes the next queued path (Cancel when none).
// Other dialogs are shown normally.
class BoxRecorder : public wxModalDialogHook {
  public:
    BoxRecorder() { Register(); }
    ~BoxRecorder() override { Unregister(); }

    std::vector<RecordedBox> boxes;
    std::deque<int> answers;                   // wxID_YES / wxID_NO for the next questions
    std::deque<std::string> file_paths;        // "" answers Cancel
    std::vector<std::string> file_dialogs;     // messages of the file dialogs shown
    std::function<void(const RecordedBox&)> on_box;  // called after recording

    std::vector<RecordedBox> of_kind(bool (RecordedBox::*kind)() const) const;
    std::string describe() const;  // every box, one per line, for failure messages

  protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog*) override {}
};

}  // namespace caldrix::test
