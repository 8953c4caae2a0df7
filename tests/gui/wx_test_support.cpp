#include "gui/wx_test_support.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/uiaction.h>
#include <wx/msgdlg.h>

#include <thread>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace caldrix::test {

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        // YieldFor also works when called from inside another yield (a pump inside a timer handler
        // inside the sign-in's browser wait, say), where Yield(true) would do nothing.
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
            loop->YieldFor(wxEVT_CATEGORY_ALL);
        else
            wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void pump_for(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    pump_until([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + std::chrono::seconds(1));
}

void run_when_modal(std::function<void()> script) {
    wxTheApp->CallAfter([script = std::move(script)] { script(); });
}

void focus_window(wxWindow* top_level) {
    top_level->Raise();
    pump_until([&] { return gtk_widget_get_window(top_level->GetHandle()) != nullptr; }, std::chrono::seconds(5));
    GdkWindow* window = gtk_widget_get_window(top_level->GetHandle());
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    XSetInputFocus(display, GDK_WINDOW_XID(window), RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    pump_for(std::chrono::milliseconds(50));
}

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

std::filesystem::path save_screenshot(wxWindow* window, const std::string& name, wxWindow* also) {
    wxUIActionSimulator().MouseMove(0, 0);  // no tooltip or hover over the picture
    wxWindow* top = wxGetTopLevelParent(window);
    top->Raise();
    top->Refresh();
    top->Update();
    if (also != nullptr) wxGetTopLevelParent(also)->Raise();
    pump_for(std::chrono::milliseconds(300));  // let the window system finish painting
    wxRect rect = top->GetScreenRect();
    if (also != nullptr) rect.Union(wxGetTopLevelParent(also)->GetScreenRect());
    if (GdkWindow* gdk_window = gtk_widget_get_window(top->GetHandle()))
        gdk_display_sync(gdk_window_get_display(gdk_window));
    // What the X server shows there, as a person would see it (ImageMagick's import).
    const auto file = screenshots_dir() / (name + ".png");
    const std::string geometry = std::to_string(rect.width) + "x" + std::to_string(rect.height) + "+" +
                                 std::to_string(rect.x) + "+" + std::to_string(rect.y);
    const auto shot = platform::run_process({"import", "-window", "root", "-crop", geometry, "+repage", file.string()},
                                            {.timeout = std::chrono::seconds(30)});
    if (shot.exit_code != 0) ADD_FAILURE() << "screenshot " << name << " failed: " << shot.stderr_text;
    return file;
}

int BoxRecorder::Enter(wxDialog* dialog) {
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
        RecordedBox record;
        record.caption = std::string(box->GetTitle().utf8_str());
        record.message = std::string(box->GetMessage().utf8_str());
        record.style = box->GetMessageDialogStyle();
        record.parent = box->GetParent();
        record.had_parent = record.parent != nullptr;
        boxes.push_back(record);
        if (on_box) on_box(record);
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
        file_dialogs.push_back(std::string(files->GetMessage().utf8_str()));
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
    return wxID_NONE;
}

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
