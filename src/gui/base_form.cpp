#include "gui/base_form.h"

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/sizer.h>

#include <filesystem>

#include "common/common_helper.h"
#include "common/constants.h"

namespace caldrix::gui {

const wxSize DEFAULT_FRAME_SIZE(600, -1);
const wxSize DEFAULT_DIALOG_SIZE(400, -1);

std::string ICON_PATH() {
    return CommonHelper::get_resource_path("icons/caldrix.png").string();
}

wxString versioned_title(const std::string& what) {
    return wxs("[CALDRIX] " + what + ". Version " + constants::VERSION());
}

wxString DEFAULT_TITLE() {
    return versioned_title("KiCad GUI App");
}

void BaseFormCommon::set_app_icon(const std::string& icon_path) {
    auto* window = dynamic_cast<wxTopLevelWindow*>(this);
    std::error_code error;
    if (window == nullptr || icon_path.empty() || !std::filesystem::is_regular_file(icon_path, error)) return;
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
    wxImage image;
    {
        wxLogNull quiet;  // a broken file leaves the platform's icon, without a toolkit error box
        if (!image.LoadFile(wxs(icon_path), wxBITMAP_TYPE_PNG)) return;
    }
    // The sizes window managers and task bars ask for, scaled once from the one picture.
    wxIconBundle icons;
    for (const int side : {16, 24, 32, 48, 64, 128, 256}) {
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(image.Scale(side, side, wxIMAGE_QUALITY_HIGH)));
        icons.AddIcon(icon);
    }
    window->SetIcons(icons);
}

void BaseFormCommon::common_setup(wxTopLevelWindow& window, const std::optional<wxSize>& default_size) {
    default_size_ = default_size;
    set_app_icon(ICON_PATH());
    if (default_size) {
        // Minimum and maximum equal: the width is fixed, the height (-1) is free.
        window.SetSizeHints(*default_size, *default_size);
        // A -1 height keeps the current one (the content sets it once the form is fitted).
        window.SetSize(wxDefaultCoord, wxDefaultCoord, default_size->x, default_size->y, wxSIZE_USE_EXISTING);
    }
    window.Centre(wxBOTH);
    window.Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) { on_key_event(event); });
    window.Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& event) { on_focus(event); });
    window.Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& event) { on_focus(event); });
    setup_ui();
}

void BaseFormCommon::fit_to_content(bool centre) {
    auto* window = dynamic_cast<wxTopLevelWindow*>(this);
    if (window == nullptr) return;
    if (window->GetSizer() == nullptr) {
        // The forms build on one panel; a sizer around it lets the window be fitted like KiCad's dialogs.
        wxWindowList& children = window->GetChildren();
        if (children.size() != 1) return;
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(children.front(), 1, wxEXPAND);
        window->SetSizer(sizer);
    }
    // The old limits would clamp the new size; the fitted content sets them again below.
    window->SetSizeHints(wxDefaultSize, wxDefaultSize);
    wxSize size = window->GetSizer()->ComputeFittingWindowSize(window);
    if (default_size_ && default_size_->x > size.x) size.x = default_size_->x;
    // A minimum only: a maximum size hint makes openbox squeeze a window at its first showing, to
    // buttons drawn as lines. The forms keep their width by having no resize border.
    window->SetSizeHints(size, wxDefaultSize);
    window->SetSize(size);
    window->Layout();
    centre_ = centre;
    if (centre) window->Centre(wxBOTH);
    if (watching_size_) return;
    watching_size_ = true;
    // At a window's first showing the window manager frames it, and the toolkit, learning the frame's
    // size only then, may shrink the window below its content (openbox: buttons as 3-pixel lines).
    // Whenever the client area comes out smaller than the content, the form is fitted again.
    window->Bind(wxEVT_SIZE, [this, window](wxSizeEvent& event) {
        event.Skip();
        const wxSize client = window->GetClientSize();
        const wxSize needed = window->GetSizer()->GetMinSize();
        if ((client.x >= needed.x && client.y >= needed.y) || refits_left_ <= 0) return;
        --refits_left_;
        window->CallAfter([this, window] { fit_to_content(centre_); });
    });
}

BaseWindow::BaseWindow(wxWindow* parent, const std::optional<wxString>& title,
                       const std::optional<wxSize>& size, long style) {
    create(parent, title, size, style, TITLE(), DEFAULT_SIZE());
}

void BaseWindow::create(wxWindow* parent, const std::optional<wxString>& title,
                        const std::optional<wxSize>& size, long style, const wxString& class_title,
                        const std::optional<wxSize>& class_size) {
    wxFrame::Create(parent, wxID_ANY, title.value_or(class_title), wxDefaultPosition,
                    size.value_or(class_size.value_or(wxDefaultSize)), style);
    common_setup(*this, class_size);
}

BaseDialog::BaseDialog(wxWindow* parent, const std::optional<wxString>& title,
                       const std::optional<wxSize>& size, long style) {
    create(parent, title, size, style, TITLE(), DEFAULT_SIZE());
}

void BaseDialog::create(wxWindow* parent, const std::optional<wxString>& title,
                        const std::optional<wxSize>& size, long style, const wxString& class_title,
                        const std::optional<wxSize>& class_size) {
    wxDialog::Create(parent, wxID_ANY, title.value_or(class_title), wxDefaultPosition,
                     size.value_or(class_size.value_or(wxDefaultSize)), style);
    common_setup(*this, class_size);
}

bool BaseDialog::destroy() {
    return wxDialog::Destroy();
}

}  // namespace caldrix::gui
