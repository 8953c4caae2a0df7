/*
 * Drives real wx windows from test code: it turns the event loop until a condition holds, moves
 * focus and pointer, takes screenshots, checks layouts and answers modal dialogs. The waits come
 * down to the first pump_until, which runs event handlers while it waits, so windows and controls
 * can change, or go away, during such a call. Focus and screenshots first go through
 * wait_until_on_screen, since a window that is not yet mapped and laid out has neither. Dialogs
 * take another path: BoxRecorder::Enter records a dialog it recognises and returns a queued or
 * default answer in place of showing it. Problems surface as gtest failures or assertion results
 * rather than exceptions thrown here.
 */
#include "gui/wx_test_support.h"

#include <gtest/gtest.h>
#ifdef __WXGTK__
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#endif
#include <wx/anybutton.h>
#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/collpane.h>
#include <wx/combobox.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#ifdef __WXMSW__
#include <wx/msw/wrapwin.h>
#endif

#include <optional>
#include <thread>

#include "gui/run_report_dialog.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace caldrix::test {

// Asks pred, turns the event loop once, sleeps and asks again. A condition that already holds
// returns true before any event is handled. The timeout is checked between turns only, so a
// handler that runs for long stretches the wait beyond it.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // The last word belongs to pred, not to the clock: the condition may have come true since
        // the loop asked. With a timeout of 0 and a false condition, pred is asked twice and no
        // event is handled.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        // YieldFor also works when called from inside another yield (a pump inside a timer handler
        // inside the sign-in's browser wait, say), where Yield(true) would do nothing.
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
            loop->YieldFor(wxEVT_CATEGORY_ALL);
        else
            wxTheApp->Yield(true);
        // Posted events (CallAfter, QueueEvent) sit in a queue of the toolkit's own, apart from
        // the window system's. Draining it here lets the next pred see what they did, whatever the
        // yield above left behind.
        wxTheApp->ProcessPendingEvents();
        // Keeps the wait from taking a whole core and leaves worker threads room to finish; the
        // price is up to about 5 ms of delay in noticing the condition.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

testing::AssertionResult pump_until(const std::function<bool()>& pred, const std::string& what,
                                    std::chrono::milliseconds timeout) {
    const auto started = std::chrono::steady_clock::now();
    if (pump_until(pred, timeout)) return testing::AssertionSuccess();
    // The cast drops the fraction: a wait of 1500 ms is reported as 1 s, one of 900 ms as 0 s.
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    return testing::AssertionFailure()
           << "waited " << waited.count() << " s for " << what << "; it did not happen";
}

// A handler that posts a new event each time it runs can keep the queue from emptying. The wait
// then ends at the timeout with a non-fatal failure, and the caller carries on.
void pump_pending(std::chrono::milliseconds timeout) {
    bool yielded = false;
    // One turn of the toolkit first (window-system events queue posted work), then until nothing
    // posted is left.
    EXPECT_TRUE(pump_until(
        [&] {
            // The comma expression sets the flag and yields false, which forces pump_until through
            // one full turn. Without it an empty queue would end the wait at once, before
            // window-system events had a chance to post anything.
            if (!yielded) return yielded = true, false;
            return !wxTheApp->HasPendingEvents();
        },
        "the queued events to be handled", timeout));
}

// The predicate is the clock itself, so events are handled for the whole duration. The extra
// second puts the outer timeout behind that deadline, so it is the predicate that normally ends
// the wait.
void pump_for(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    pump_until([&] { return std::chrono::steady_clock::now() >= deadline; },
               duration + std::chrono::seconds(1));
}

// Only queues the script; it runs at the next handling of posted events. Call it right before the
// modal dialog opens, so that the dialog's own loop picks it up; any pumping in between would run
// the script too early. What the script captures by reference must live until then.
void run_when_modal(std::function<void()> script) {
    wxTheApp->CallAfter([script = std::move(script)] { script(); });
}

void focus_window(wxWindow* top_level) {
    top_level->Raise();
    // Focus can only go to a viewable window (X answers BadMatch otherwise); a window manager maps a
    // window only once it has framed it.
    if (!wait_until_on_screen(top_level)) return;
#ifdef __WXMSW__
    // Raise() brought the window to the foreground; under Wine the window manager may still keep
    // another window active, so the window is activated directly, as a click on it would.
    const auto window = static_cast<HWND>(wxGetTopLevelParent(top_level)->GetHandle());
    if (::GetForegroundWindow() != window) {
        ::SetForegroundWindow(window);
        ::SetActiveWindow(window);
    }
#else
    GdkWindow* window = gtk_widget_get_window(top_level->GetHandle());
    // A widget has no GdkWindow until it is realized, and the calls below are X11 only. In either
    // case the function returns without setting the focus and without a failure.
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
    // Raise() asked the window manager, when there is one, to activate the window. Without one (or
    // should it refuse) the focus is set directly; an X error here (the window just being reframed)
    // is trapped, the wait below tells whether the focus arrived.
    GdkDisplay* gdk_display = gdk_window_get_display(window);
    // An error reply to an X request arrives later and, untrapped, reaches GDK's handler, which
    // ends the process. The push must therefore come before the request and the pop after it.
    gdk_x11_display_error_trap_push(gdk_display);
    XSetInputFocus(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), RevertToPointerRoot, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
#endif
    // IsActive() changes when the toolkit handles the activation event, so the focus has to be
    // waited for while pumping. If the cast gives null, the predicate is true at once and nothing
    // is checked.
    auto* frame = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(top_level));
    EXPECT_TRUE(pump_until([&] { return frame == nullptr || frame->IsActive(); },
                           "the window to take the keyboard focus"));
}

testing::AssertionResult point_at(wxWindow* control) {
#ifdef __WXMSW__
    // The toolkit hands the pointer's events to the window the system finds under it.
    std::optional<wxPoint> moved_to;
    return pump_until(
        [&] {
            // Climbs from the innermost window under the pointer, so a child of the control counts
            // as the control. It stops at the top-level window: a dialog over its parent frame
            // must not count as a hit on that frame's contents.
            for (wxWindow* under = wxFindWindowAtPoint(wxGetMousePosition()); under != nullptr;
                 under = under->GetParent()) {
                if (under == control) return true;
                if (under->IsTopLevel()) break;
            }
            const wxPoint centre = control->ClientToScreen(wxPoint(0, 0)) + control->GetClientSize() / 2;
            // An empty optional differs from any point, so the first turn that misses moves the
            // pointer. Later turns move it again only if the control has shifted: a centre of
            // (140, 55) stays put until the frame settles 24 px lower, then (140, 79) is sent.
            if (moved_to != centre) {
                wxUIActionSimulator().MouseMove(centre);
                moved_to = centre;
            }
            return false;
        },
        "the pointer to be over \"" + control->GetName().utf8_string() + "\" as the toolkit sees it");
#else
    GtkWidget* target = control->GetHandle();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    std::optional<wxPoint> moved_to;
    return pump_until(
        [&] {
            GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
            gpointer widget = nullptr;
            // GTK keeps the owning widget in the GdkWindow's user data. A null window means that
            // the pointer is over nothing of this process, which counts as a miss.
            if (under != nullptr) gdk_window_get_user_data(under, &widget);
            if (widget != nullptr && GTK_IS_WIDGET(widget) &&
                (widget == target || gtk_widget_is_ancestor(GTK_WIDGET(widget), target)))
                return true;
            // Where the control is comes from the X server, asked again while the frame may still
            // be moving (the toolkit learns a frame's position from the window manager later).
            const wxPoint centre = control->ClientToScreen(wxPoint(0, 0)) + control->GetClientSize() / 2;
            if (moved_to != centre) {
                // Blocks the GUI thread until the pointer has moved, so no event is handled
                // meanwhile. The exit code is not looked at: a move that fails shows up as the
                // timeout of the surrounding wait.
                platform::run_process(
                    {"xdotool", "mousemove", "--sync", std::to_string(centre.x), std::to_string(centre.y)},
                    {.timeout = std::chrono::seconds(30)});
                moved_to = centre;
            }
            return false;
        },
        "the pointer to be over \"" + control->GetName().utf8_string() + "\" as the toolkit sees it");
#endif
}

std::vector<std::string> messages(const std::vector<RecordedBox>& boxes) {
    std::vector<std::string> out;
    for (const auto& box : boxes) out.push_back(box.message);
    return out;
}

// Searches depth first, a window before its children and siblings in their order. With duplicate
// names the first one met wins, and hidden windows are found as well. A null root gives null.
wxWindow* find_named(wxWindow* root, const std::string& name) {
    if (root == nullptr) return nullptr;
    if (root->GetName() == wxString::FromUTF8(name)) return root;
    for (wxWindow* child : root->GetChildren())
        if (wxWindow* found = find_named(child, name)) return found;
    return nullptr;
}

std::filesystem::path screenshots_dir() {
    auto dir = binary_dir() / "artifacts" / "screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Splits at the first equals sign, so "A=b=c" gives A with the value "b=c". Entries
        // without one are left out.
        if (const auto eq = text.find('='); eq != std::string::npos)
            out[text.substr(0, eq)] = text.substr(eq + 1);
    }
    return out;
}

// Accepts any window and waits for the top-level window it belongs to.
testing::AssertionResult wait_until_on_screen(wxWindow* top_level) {
    top_level = wxGetTopLevelParent(top_level);
    auto result = pump_until(
        [&] {
#ifdef __WXMSW__
            if (!::IsWindowVisible(static_cast<HWND>(top_level->GetHandle())) ||
                !top_level->IsShownOnScreen())
                return false;
#else
            GdkWindow* window = gtk_widget_get_window(top_level->GetHandle());
            if (window == nullptr || !gdk_window_is_viewable(window) || !top_level->IsShownOnScreen())
                return false;
#endif
            // Mapped is not yet laid out: under a window manager the toolkit may first hand the
            // window a passing allocation of a pixel or two, and its sizer lays the controls out in
            // that before the size asked for arrives.
            const wxSize client = top_level->GetClientSize();
            // A dimension without a minimum is -1 and passes, which leaves the test for more than
            // one pixel. With a minimum of 640x480, a passing 1x1 fails the first test and 200x480
            // fails on width.
            const wxSize least = top_level->GetMinClientSize();
            return client.x > 1 && client.y > 1 && client.x >= least.x && client.y >= least.y;
        },
        "the window \"" + std::string(top_level->GetLabel().utf8_str()) +
            "\" to be mapped on the screen at no less than its minimum size");
    // The size events that led here may have posted further work; it is handled before the caller
    // looks at the window. After a failed wait this is skipped.
    if (result) pump_pending();
    return result;
}

std::filesystem::path save_screenshot(wxWindow* window, const std::string& name, wxWindow* also) {
    wxUIActionSimulator().MouseMove(0, 0);  // no tooltip or hover over the picture
    wxWindow* top = wxGetTopLevelParent(window);
    top->Raise();
    if (also != nullptr) wxGetTopLevelParent(also)->Raise();
    // The second window was raised last, so it lies on top in the picture. Both must be mapped and
    // painted before the capture, which copies the whole screen and not a window.
    for (wxWindow* shown : {top, also == nullptr ? nullptr : wxGetTopLevelParent(also)}) {
        if (shown == nullptr) continue;
        EXPECT_TRUE(wait_until_on_screen(shown));
        shown->Refresh();
        shown->Update();  // paints now, not at the toolkit's next frame
    }
    pump_pending();
    const auto file = screenshots_dir() / (name + ".png");
#ifdef __WXMSW__
    // What the screen shows, as a person would see it: the whole desktop, copied from the screen.
    ::GdiFlush();
    const wxSize size = wxGetDisplaySize();
    wxBitmap picture(size.x, size.y, 24);
    {
        // The inner scope matters: the bitmap stays selected into the memory DC until the DC is
        // destroyed, and it has to be released before it is saved.
        wxMemoryDC into(picture);
        wxScreenDC screen;
        if (!into.Blit(0, 0, size.x, size.y, &screen, 0, 0))
            ADD_FAILURE() << "screenshot " << name << ": the screen could not be copied";
    }
    // Registered only if absent, because the handler list is global and every screenshot passes
    // here. wxImage takes ownership of the handler.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
    if (!picture.SaveFile(wxString(file.wstring()), wxBITMAP_TYPE_PNG))
        ADD_FAILURE() << "screenshot " << name << " could not be written to " << file.string();
#else
    // Drawing requests may still be on their way to the X server. The capture runs in another
    // process with its own connection, so the sync makes sure the server has handled them first.
    if (GdkWindow* gdk_window = gtk_widget_get_window(top->GetHandle()))
        gdk_display_sync(gdk_window_get_display(gdk_window));
    // What the X server shows, as a person would see it (ImageMagick's import).
    const auto shot = platform::run_process({"import", "-window", "root", file.string()},
                                            {.timeout = std::chrono::seconds(60)});
    if (shot.exit_code != 0) ADD_FAILURE() << "screenshot " << name << " failed: " << shot.stderr_text;
#endif
    // The path is returned even if the capture failed, so the file need not exist.
    return file;
}

namespace {

std::string describe_control(wxWindow* control) {
    std::string text = std::string(wxString(control->GetClassInfo()->GetClassName()).utf8_str());
    if (!control->GetName().empty()) text += " \"" + std::string(control->GetName().utf8_str()) + "\"";
    if (!control->GetLabel().empty()) text += " (" + std::string(control->GetLabel().utf8_str()) + ")";
    return text;
}

// Writes size, then position: a width of 80, height of 24, x of 10 and y of 5 give "80x24+10+5". A
// negative x of -5 appears as "+-5".
std::string describe_rect(const wxRect& rect) {
    return std::to_string(rect.width) + "x" + std::to_string(rect.height) + "+" + std::to_string(rect.x) +
           "+" + std::to_string(rect.y);
}

// Picks the controls whose height check_children tests. A multi-line text control is left out, as
// it can scroll its text when it is lower than its best height.
bool is_input(wxWindow* control) {
    if (auto* text = dynamic_cast<wxTextCtrl*>(control)) return !text->IsMultiLine();
    return dynamic_cast<wxChoice*>(control) != nullptr || dynamic_cast<wxCheckBox*>(control) != nullptr ||
           dynamic_cast<wxComboBox*>(control) != nullptr;
}

// Appends to faults and goes on, down through the whole tree of shown children, so one run lists
// every fault and not just the first.
void check_children(wxWindow* parent, std::vector<std::string>& faults) {
    // A scrolling parent shows its children within its scrolled extent; any other within its client area.
    auto* scrolled = dynamic_cast<wxScrollHelper*>(parent);
    const wxRect area(wxPoint(0, 0),
                      scrolled != nullptr ? parent->GetVirtualSize() : parent->GetClientSize());
    for (wxWindow* child : parent->GetChildren()) {
        // A top-level child, such as a dialog, is positioned on the screen and not within this
        // parent. A hidden child takes its whole subtree out of the check.
        if (child->IsTopLevel() || !child->IsShown()) continue;
        // A collapsed pane keeps its content, hidden at no height.
        if (auto* pane = dynamic_cast<wxCollapsiblePane*>(parent); pane != nullptr && pane->IsCollapsed())
            continue;
        wxPoint origin = child->GetPosition();
        // Positions in a scrolled window are relative to the visible part. A child at 500 in the
        // full extent reports 300 after scrolling down by 200; this turns it back into 500, to
        // compare with the virtual size.
        if (scrolled != nullptr) origin = scrolled->CalcUnscrolledPosition(origin);
        const wxRect rect(origin, child->GetSize());
        // (The toolkit places a collapsible pane's content itself, not at its wx position.)
        if (!area.Contains(rect) && dynamic_cast<wxCollapsiblePane*>(parent) == nullptr)
            faults.push_back(describe_control(child) + " at " + describe_rect(rect) + " lies outside " +
                             describe_control(parent) + " (" + describe_rect(area) + ")");
        // Buttons need their best width and height, inputs just the height. With a best size of
        // 72x30, a button of 60x30 is a fault, while a text field of 60x30 passes.
        const wxSize best = child->GetBestSize();
        if (dynamic_cast<wxAnyButton*>(child) != nullptr && (rect.width < best.x || rect.height < best.y))
            faults.push_back(describe_control(child) + " is " + describe_rect(rect) +
                             ", smaller than its best size " + std::to_string(best.x) + "x" +
                             std::to_string(best.y));
        else if (is_input(child) && rect.height < best.y)
            faults.push_back(describe_control(child) + " is " + std::to_string(rect.height) +
                             " px high, less than its best height " + std::to_string(best.y));
        check_children(child, faults);
    }
}

}  // namespace

testing::AssertionResult usable_layout(wxWindow* top_level) {
    top_level = wxGetTopLevelParent(top_level);
    std::vector<std::string> faults;
    const wxRect work = wxDisplay(top_level).GetClientArea();
    // Screen coordinates, to match the work area. The title bar and borders are outside this
    // rectangle and are not tested.
    const wxRect client(top_level->ClientToScreen(wxPoint(0, 0)), top_level->GetClientSize());
    if (!work.Contains(client))
        faults.push_back("the client area " + describe_rect(client) +
                         " is not inside the display's work area " + describe_rect(work));
    check_children(top_level, faults);
    if (faults.empty()) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure();
    failure << "\"" << top_level->GetLabel().utf8_str() << "\" is not usable:";
    for (const auto& fault : faults) failure << "\n  " << fault;
    return failure;
}

// Compares sizes, not positions, and requires both states to fit. A box exactly as wide as the
// screen area passes; a zero or negative size fails.
testing::AssertionResult RecordedBox::fits_screen() const {
    for (const wxSize& shown : {size, expanded_size})
        if (shown.x <= 0 || shown.y <= 0 || shown.x > screen.width || shown.y > screen.height)
            return testing::AssertionFailure()
                   << "the box \"" << caption << "\" is " << shown.x << "x" << shown.y << " (collapsed "
                   << size.x << "x" << size.y << ", expanded " << expanded_size.x << "x" << expanded_size.y
                   << ") on a screen area of " << screen.width << "x" << screen.height;
    return testing::AssertionSuccess();
}

int BoxRecorder::Enter(wxDialog* dialog) {
    if (auto* report = dynamic_cast<gui::RunReportDialog*>(dialog)) {
        RecordedBox record;
        record.caption = std::string(report->GetTitle().utf8_str());
        record.message = report->message();
        record.style = wxOK | report->icon();
        record.parent = report->GetParent();
        // Kept apart from the pointer, which may dangle once the parent window is destroyed; a
        // test can still ask this afterwards.
        record.had_parent = record.parent != nullptr;
        record.is_report = true;
        record.details = report->details();
        record.screen = report->screen_area();
        record.size = report->GetSize();
        // The collapsed size has to be read before this call. The details are opened just long
        // enough to measure, then closed again.
        report->show_details(true);
        record.expanded_size = report->GetSize();
        report->show_details(false);
        // Stored before on_box runs, so the callback already finds this box in the list. It is
        // handed the local record, which stays valid even if the callback changes the list.
        boxes.push_back(record);
        if (on_box) on_box(record);
        return wxID_OK;
    }
    // With show_previews set, a preview skips this branch and is neither recorded nor answered by
    // it.
    if (auto* preview = dynamic_cast<gui::PreviewDialog*>(dialog); preview != nullptr && !show_previews) {
        RecordedBox record;
        record.caption = std::string(preview->GetTitle().utf8_str());
        record.message = preview->content().summary;
        record.style = wxYES_NO | wxICON_QUESTION;
        record.parent = preview->GetParent();
        record.had_parent = record.parent != nullptr;
        record.is_preview = true;
        record.preview = preview->content();
        record.screen = preview->screen_area();
        // A preview is measured in one state; filling both fields lets fits_screen, which tests
        // both, work on it.
        record.size = record.expanded_size = preview->GetSize();
        boxes.push_back(record);
        if (on_box) on_box(record);
        int answer = wxID_YES;
        // Read after on_box, so the callback can still queue the answer for this very dialog. An
        // empty queue means yes.
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        // The queue speaks in yes and no, but this dialog ends with OK or Cancel: a queued wxID_NO
        // becomes wxID_CANCEL, as does any value other than wxID_YES.
        return answer == wxID_YES ? wxID_OK : wxID_CANCEL;
    }
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
        RecordedBox record;
        record.caption = std::string(box->GetTitle().utf8_str());
        record.message = std::string(box->GetMessage().utf8_str());
        record.style = box->GetMessageDialogStyle();
        record.parent = box->GetParent();
        record.had_parent = record.parent != nullptr;
        boxes.push_back(record);
        if (on_box) on_box(record);
        // Only a question uses up an answer. With wxID_NO queued, a notice followed by a question
        // returns wxID_OK for the notice and wxID_NO for the question.
        if (record.is_question()) {
            int answer = wxID_YES;
            if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            }
            return answer;
        }
        return wxID_OK;
    }
    if (auto* files = dynamic_cast<wxFileDialog*>(dialog)) {
        // Logged before the outcome is known, so cancelled file dialogs are listed too. They do
        // not appear in boxes.
        file_dialogs.push_back(std::string(files->GetMessage().utf8_str()));
        // An empty queue cancels, and so does an empty path, which is used up in doing so: with an
        // empty path and then "/tmp/a" queued, the first dialog is cancelled and the second
        // returns "/tmp/a".
        if (file_paths.empty() || file_paths.front().empty()) {
            if (!file_paths.empty()) file_paths.pop_front();
            return wxID_CANCEL;
        }
        // A GTK file dialog that was never shown answers GetPath() only through its folder and name.
        const std::filesystem::path chosen = file_paths.front();
        files->SetPath(wxString::FromUTF8(chosen.string()));
        files->SetDirectory(wxString::FromUTF8(chosen.parent_path().string()));
        files->SetFilename(wxString::FromUTF8(chosen.filename().string()));
        file_paths.pop_front();
        return wxID_OK;
    }
    // For a dialog not handled above, this value tells the toolkit to show it as usual, so it
    // blocks until something closes it.
    return wxID_NONE;
}

// Returns copies in the order the boxes came up, so the result is unaffected by boxes recorded
// later.
std::vector<RecordedBox> BoxRecorder::of_kind(bool (RecordedBox::*kind)() const) const {
    std::vector<RecordedBox> out;
    for (const auto& box : boxes)
        if ((box.*kind)()) out.push_back(box);
    return out;
}

std::string BoxRecorder::describe() const {
    std::string out;
    for (const auto& box : boxes) out += "[" + box.caption + "] " + box.message + "\n";
    return out.empty() ? "(no boxes)" : out;
}

}  // namespace caldrix::test
