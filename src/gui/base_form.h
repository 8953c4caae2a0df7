#pragma once
// The base forms every window stands on: BaseWindow (top-level frames) and BaseDialog (dialogs) share
// BaseFormCommon, which gives them the program icon, a "[CALDRIX] ... Version x" title, a fixed width
// with a free height, centring, key and focus hooks, and one construction order that ends in setup_ui.
//
// Construction order. A derived form stores what its controls need in its own constructor, then calls
// create(); create() makes the toolkit window, runs the common set-up and finally setup_ui(). Because
// create() runs inside the derived constructor's body, setup_ui() dispatches to the derived form and
// sees every value it stored first. (Two-step creation is how wxWidgets lets a base class call
// virtuals of a derived window.)
#include <wx/dialog.h>
#include <wx/frame.h>

#include <optional>
#include <string>

namespace caldrix::gui {

// Module constants of the base forms.
extern const wxSize DEFAULT_FRAME_SIZE;   // 600 x -1
extern const wxSize DEFAULT_DIALOG_SIZE;  // 400 x -1
std::string ICON_PATH();                  // resource "icons/caldrix.png"
wxString DEFAULT_TITLE();                 // "[CALDRIX] KiCad GUI App. Version {VERSION}"

// "[CALDRIX] {what}. Version {VERSION}".
wxString versioned_title(const std::string& what);
// Text for a control: wxString from UTF-8 (a plain std::string conversion uses the locale).
inline wxString wxs(const std::string& text) {
    return wxString::FromUTF8(text);
}
inline std::string utf8(const wxString& text) {
    return std::string(text.utf8_str());
}

class BaseFormCommon {
  public:
    virtual ~BaseFormCommon() = default;

    // Loads the PNG at icon_path as the window icon; does nothing when there is no file there.
    virtual void set_app_icon(const std::string& icon_path);
    // Builds the form's controls (last step of construction). The base version does nothing.
    virtual void setup_ui() {}
    // Every key press in the window before the focused control sees it (char hook). Skips by default.
    virtual void on_key_event(wxKeyEvent& event) { event.Skip(); }
    // The window's own focus events. Skips by default.
    virtual void on_focus(wxFocusEvent& event) { event.Skip(); }

    // Sizes the window from its content, as its sizers ask: the window's sizer (one holding its only
    // child panel when it has none) gives the fitted size; the class's default width is the least
    // width; that size becomes the minimum, so neither the toolkit nor a window manager's frame can
    // squeeze the content. Call again after the content changes.
    // centre: centre on the parent (on the screen without one) afterwards.
    void fit_to_content(bool centre = false);

  protected:
    // Steps 3.1 to 3.5 of the construction order on the freshly created window.
    void common_setup(wxTopLevelWindow& window, const std::optional<wxSize>& default_size);

  private:
    std::optional<wxSize> default_size_;
    // Set by the first fit: size events are watched from then on.
    bool watching_size_ = false;
    bool centre_ = false;
    int refits_left_ = 10;
};

class BaseWindow : public wxFrame, public BaseFormCommon {
  public:
    static wxString TITLE() { return DEFAULT_TITLE(); }
    static wxSize DEFAULT_SIZE() { return DEFAULT_FRAME_SIZE; }

    // A plain base window, created at once.
    explicit BaseWindow(wxWindow* parent, const std::optional<wxString>& title = std::nullopt,
                        const std::optional<wxSize>& size = std::nullopt, long style = wxDEFAULT_FRAME_STYLE);

  protected:
    BaseWindow() = default;  // derived forms: store fields, then create()
    // class_title / class_size: the derived class's TITLE and DEFAULT_SIZE.
    void create(wxWindow* parent, const std::optional<wxString>& title, const std::optional<wxSize>& size,
                long style, const wxString& class_title, const std::optional<wxSize>& class_size);
};

class BaseDialog : public wxDialog, public BaseFormCommon {
  public:
    static wxString TITLE() { return DEFAULT_TITLE(); }
    static wxSize DEFAULT_SIZE() { return DEFAULT_DIALOG_SIZE; }

    explicit BaseDialog(wxWindow* parent, const std::optional<wxString>& title = std::nullopt,
                        const std::optional<wxSize>& size = std::nullopt,
                        long style = wxDEFAULT_DIALOG_STYLE);

    // Destroys the dialog (the toolkit deletes it once pending events are handled) and returns the
    // toolkit's answer. Dialogs are closed through this, never by dropping them.
    virtual bool destroy();

  protected:
    BaseDialog() = default;
    void create(wxWindow* parent, const std::optional<wxString>& title, const std::optional<wxSize>& size,
                long style, const wxString& class_title, const std::optional<wxSize>& class_size);
};

}  // namespace caldrix::gui
