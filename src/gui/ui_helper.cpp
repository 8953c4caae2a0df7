#include "gui/ui_helper.h"

#include <wx/app.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/weakref.h>

#include <algorithm>
#include <deque>

#include "gui/base_form.h"

namespace caldrix::gui {

namespace {

// GUI thread only.
wxWeakRef<wxWindow>& parent_ref() {
    static wxWeakRef<wxWindow> parent;
    return parent;
}

int show_box(const std::string& message, const std::string& caption, long style) {
    wxWindow* parent = UIHelper::actual_parent();
    // Without a parent of ours the toolkit would borrow any top-level window it finds; say none.
    if (parent == nullptr) style |= wxDIALOG_NO_PARENT;
    wxMessageDialog box(parent, wxs(message), wxs(caption), style);
    return box.ShowModal();
}

// Boxes posted by workers wait for each other: while one is open (its modal loop keeps handling
// posted work) the next ones queue up behind it instead of opening on top of it. GUI thread only.
struct PostedBoxes {
    std::deque<std::function<void()>> waiting;
    bool showing = false;
};

PostedBoxes& posted_boxes() {
    static PostedBoxes boxes;
    return boxes;
}

void show_posted(std::function<void()> action) {
    PostedBoxes& boxes = posted_boxes();
    boxes.waiting.push_back(std::move(action));
    if (boxes.showing) return;  // the loop below, further up this stack, shows it in turn
    boxes.showing = true;
    while (!boxes.waiting.empty()) {
        auto next = std::move(boxes.waiting.front());
        boxes.waiting.pop_front();
        try {
            next();
        } catch (...) {
            boxes.showing = false;
            throw;
        }
    }
    boxes.showing = false;
}

// Runs action now, or posts it (in turn with other posted boxes) when from_thread.
void run_or_post(bool from_thread, std::function<void()> action) {
    if (from_thread)
        UIHelper::post([action = std::move(action)]() mutable { show_posted(std::move(action)); });
    else
        action();
}

}  // namespace

wxWindow* UIHelper::actual_parent() {
    wxWindow* window = parent_ref().get();
    // Destroy() of a top-level window only schedules its deletion (it is deleted when the toolkit is
    // next idle): a box must not attach to a window that is going.
    if (window == nullptr || window->IsBeingDeleted() ||
        (wxTheApp != nullptr && wxTheApp->IsScheduledForDestruction(window)))
        return nullptr;
    return window;
}

void UIHelper::set_actual_parent(wxWindow* window) {
    parent_ref() = window;
}

void UIHelper::refresh_ui(wxWindow* window) {
    if (window == nullptr) return;
    window->Refresh();
    window->Update();
}

bool UIHelper::posted_box_open() {
    return posted_boxes().showing;
}

void UIHelper::show_info(const std::string& message, const std::string& caption, bool from_thread) {
    run_or_post(from_thread, [=] { show_box(message, caption, wxOK | wxICON_INFORMATION | wxCENTRE); });
}

void UIHelper::show_warning(const std::string& message, const std::string& caption, bool from_thread) {
    run_or_post(from_thread, [=] { show_box(message, caption, wxOK | wxICON_WARNING | wxCENTRE); });
}

void UIHelper::show_error(const std::string& message, const std::string& caption, bool from_thread) {
    run_or_post(from_thread, [=] { show_box(message, caption, wxOK | wxICON_ERROR | wxCENTRE); });
}

std::optional<bool> UIHelper::ask_confirmation(const std::string& message, const std::string& caption,
                                               bool from_thread, std::function<void(bool)> callback) {
    auto action = [=] {
        const bool yes = show_box(message, caption, wxYES_NO | wxICON_QUESTION | wxCENTRE) == wxID_YES;
        if (callback) callback(yes);
        return yes;
    };
    if (from_thread) {
        run_or_post(true, [action] { action(); });
        return std::nullopt;
    }
    return action();
}

void UIHelper::post_box(std::function<void()> show) {
    run_or_post(true, std::move(show));
}

void UIHelper::post(std::function<void()> work) {
    if (wxTheApp == nullptr) return;  // the application has ended: nobody is left to show it to
    wxTheApp->CallAfter([work = std::move(work)] { work(); });
}

void set_path_value(wxTextCtrl* field, const std::string& path) {
    if (field == nullptr) return;
    field->ChangeValue(wxs(path));
    if (path.empty())
        field->UnsetToolTip();
    else
        field->SetToolTip(wxs(path));
}

void same_width(const std::vector<wxWindow*>& labels) {
    // Measured in each label's own font (the best size a label noted before its font was made bold
    // is too narrow for the bold text).
    int widest = 0;
    for (wxWindow* label : labels)
        widest = std::max(
            {widest, label->GetBestSize().GetWidth(), label->GetTextExtent(label->GetLabel()).GetWidth()});
    for (wxWindow* label : labels) label->SetMinSize(wxSize(widest, -1));
}

void wheel_scrolls_page_unless_focused(wxWindow* control) {
    control->Bind(wxEVT_MOUSEWHEEL, [control](wxMouseEvent& event) {
        if (control->HasFocus()) {
            event.Skip();  // the user chose to work with this control
            return;
        }
        // Not skipped: the control does not see the wheel. The page scrolls instead, by the same lines.
        for (wxWindow* parent = control->GetParent(); parent != nullptr && !parent->IsTopLevel();
             parent = parent->GetParent()) {
            auto* scrolled = dynamic_cast<wxScrollHelper*>(parent);
            if (scrolled == nullptr) continue;
            const int delta = event.GetWheelDelta() > 0 ? event.GetWheelDelta() : 120;
            const int lines = -event.GetWheelRotation() / delta * std::max(1, event.GetLinesPerAction());
            int x = 0, y = 0;
            scrolled->GetViewStart(&x, &y);
            scrolled->Scroll(-1, std::max(0, y + lines));
            return;
        }
    });
}

wxRect display_area(const wxWindow* window) {
    const wxWindow* anchor = window->GetParent() != nullptr ? window->GetParent() : window;
    const int index = wxDisplay::GetFromWindow(anchor);
    return wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
}

void fit_on_screen(wxWindow* window, wxSize size, const wxRect& area, wxSize least) {
    size.x = std::min(size.x, area.width * 9 / 10);
    size.y = std::min(size.y, area.height * 9 / 10);
    if (least == wxDefaultSize) least = size;
    window->SetSizeHints(wxSize(std::min(least.x, size.x), std::min(least.y, size.y)), wxDefaultSize);
    window->SetSize(size);
    window->Layout();
    window->CentreOnParent();
    wxRect rect = window->GetRect();
    rect.x = std::clamp(rect.x, area.x, std::max(area.x, area.GetRight() + 1 - rect.width));
    rect.y = std::clamp(rect.y, area.y, std::max(area.y, area.GetBottom() + 1 - rect.height));
    if (rect.GetPosition() != window->GetPosition()) window->Move(rect.GetPosition());
}

void post_to_window(const LivenessToken& token, std::function<void()> work) {
    UIHelper::post([token, work = std::move(work)] {
        if (*token) work();
    });
}

void GuiNotifier::show_info(const std::string& message) {
    UIHelper::show_info(message, "[CALDRIX] Information", true);
}
void GuiNotifier::show_warning(const std::string& message) {
    UIHelper::show_warning(message, "[CALDRIX] Warning", true);
}
void GuiNotifier::show_error(const std::string& message) {
    UIHelper::show_error(message, "[CALDRIX] Error", true);
}

}  // namespace caldrix::gui
