#pragma once
// UIHelper: every message box of the program, and the one way worker threads reach the GUI thread.
//
// from_thread: an operation that a worker may call takes this flag. True posts the work to the GUI
// thread (wxTheApp->CallAfter; posted work runs in posting order) and returns at once. False does the
// work now and must be called on the GUI thread.
//
// Boxes attach to actual_parent, read when the box is shown. actual_parent is a weak reference: once
// its window is destroyed (or being destroyed) boxes appear without a parent instead of touching it.
#include <wx/textctrl.h>
#include <wx/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/notifier.h"

namespace caldrix::gui {

class UIHelper {
  public:
    UIHelper() = delete;

    // The window boxes attach to; null when none is set or it has gone. GUI thread only.
    static wxWindow* actual_parent();
    static void set_actual_parent(wxWindow* window);

    // Repaints the window at once, without handling any other event: called from inside event
    // handlers (a click on Cancel), where a nested event loop could run posted work that deletes the
    // very window whose handler is running.
    static void refresh_ui(wxWindow* window);

    // True while a box posted by a worker is open (its modal loop runs further up the stack).
    static bool posted_box_open();

    static void show_info(const std::string& message, const std::string& caption = "[CALDRIX] Information",
                          bool from_thread = false);
    static void show_warning(const std::string& message, const std::string& caption = "[CALDRIX] Warning",
                             bool from_thread = false);
    static void show_error(const std::string& message, const std::string& caption = "[CALDRIX] Error",
                           bool from_thread = false);
    // Yes/No. On the GUI thread: the answer (true for Yes; any other way of closing is No), after
    // calling callback with it. With from_thread: posts and returns nullopt at once; the answer
    // reaches only the callback (called on the GUI thread).
    static std::optional<bool> ask_confirmation(const std::string& message,
                                                const std::string& caption = "[CALDRIX] Confirmation",
                                                bool from_thread = false,
                                                std::function<void(bool)> callback = nullptr);

    // Shows a dialog of the caller's own the way posted boxes are shown (safe from any thread): in turn
    // after the boxes already waiting, never on top of one. show runs on the GUI thread, shows its
    // dialog modally and returns once it is closed.
    static void post_box(std::function<void()> show);

    // Runs work on the GUI thread after the events already queued (safe from any thread). The work
    // must not use a window unless it checks that window's liveness token first (see LivenessToken).
    static void post(std::function<void()> work);
};

// Puts a path into a path field and its tooltip, so that a path longer than the field can still be
// read whole.
void set_path_value(wxTextCtrl* field, const std::string& path);

// Gives the labels one width (the widest one's), so the fields beside them start in one line.
void same_width(const std::vector<wxWindow*>& labels);

// A mouse wheel turned over this control scrolls the page it sits on (the nearest scrolling window
// around it) unless the control has the keyboard focus; without this a drop-down under the pointer
// silently changes its selection while the user only scrolls the page.
void wheel_scrolls_page_unless_focused(wxWindow* control);

// The client area of the display the window is on (its parent's display for a dialog not shown yet).
wxRect display_area(const wxWindow* window);
// Fits a top-level window of this size inside the area: no larger than nine tenths of it (the rest is
// the window manager's frame), centred on its parent and moved wholly onto the area. The least size
// (the size itself when not given, also cut to the area) is a minimum only: a maximum makes some
// window managers squeeze the window at its first showing.
void fit_on_screen(wxWindow* window, wxSize size, const wxRect& area, wxSize least = wxDefaultSize);

// A window's liveness token: true from construction, set false in the window's destructor (on the
// GUI thread). Posted closures capture a copy and do nothing once it is false, so work that arrives
// after the window is gone never touches it.
using LivenessToken = std::shared_ptr<bool>;
inline LivenessToken make_liveness_token() {
    return std::make_shared<bool>(true);
}

// Posts work that runs only while the token's window is alive. Safe from any thread.
void post_to_window(const LivenessToken& token, std::function<void()> work);

// The core's notifier for worker threads: each message becomes a posted box of UIHelper.
class GuiNotifier final : public Notifier {
  public:
    void show_info(const std::string& message) override;
    void show_warning(const std::string& message) override;
    void show_error(const std::string& message) override;
};

}  // namespace caldrix::gui
