#pragma once
// AuthDialog: the modal sign-in. Password sign-in first; when that fails for any reason, the
// second-factor path: a session token from the identity provider, then authorization in the browser
// with PKCE and the loopback redirect (caldrix_handler.h).
//
// No wait freezes the dialog. The requests (password sign-in, session token, profile) run on workers
// while the dialog handles its events; the browser wait runs on the GUI thread inside mfa_authorize,
// whose while_waiting hook (about every 50 ms) does the same. While a sign-in runs the input controls
// are disabled and only Cancel (button, Escape or the close box) acts: it ends the wait at once and
// the dialog is back as it was before "Sign In", for another attempt or a second Cancel. A request
// left running by a Cancel holds nothing of the dialog or the client; its answer is dropped.
// During the browser wait the dialog says to continue in the browser and shows the address (in case
// no browser opened).
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>
#include <utility>

#include "caldrix_sdk/caldrix_handler.h"
#include "gui/base_form.h"

namespace caldrix {
class CaldrixAPI;
}

namespace caldrix::gui {

class AuthDialog : public BaseDialog {
  public:
    static wxString TITLE() { return versioned_title("Authorization Dialog"); }
    static wxSize DEFAULT_SIZE() { return {500, -1}; }
    static constexpr const char* EMPTY_FIELDS_TEXT = "Please enter both username and password";
    static constexpr const char* MFA_FAILED_TEXT = "Failed to retrieve the user profile due to an exception";
    static constexpr const char* WAITING_TEXT =
        "Continue in your browser to finish signing in. If no browser window opened, open this address:";
    static constexpr const char* NO_BROWSER_TEXT =
        "The web browser could not be opened. Open this address in your browser to finish signing in:";

    // browser: how the second-factor path opens the browser and waits (the default opens the user's
    // default browser and waits 60 s); while_waiting is set by the dialog.
    explicit AuthDialog(CaldrixAPI& api, BrowserSignInOptions browser = {});
    ~AuthDialog() override;

    bool destroy() override;
    // (environment name, user name without surrounding white space).
    std::pair<std::string, std::string> get_credentials() const;

    void setup_ui() override;
    void on_sign_in();
    void on_cancel();
    void on_toggle_show_pw();
    void on_key_event(wxKeyEvent& event) override;

    // True while a sign-in is running (input disabled; only Cancel acts).
    bool signing_in() const { return signing_in_; }
    // Sign-in requests still running on workers in this process, those a Cancel left behind included
    // (diagnostics and tests).
    static int requests_in_flight();

    wxPanel* panel = nullptr;
    wxChoice* env_choice = nullptr;  // only with the debug marker
    wxTextCtrl* login_ctrl = nullptr;
    wxTextCtrl* password_ctrl = nullptr;  // replaced at every "Show" toggle
    wxCheckBox* show_pw_cb = nullptr;
    wxHyperlinkCtrl* create_link = nullptr;
    wxHyperlinkCtrl* forgot_link = nullptr;
    // Shown only while the browser sign-in waits: what to do, and the address (selectable).
    wxPanel* waiting_panel = nullptr;
    wxStaticText* waiting_lbl = nullptr;
    wxTextCtrl* waiting_url = nullptr;

  private:
    std::string chosen_environment() const;
    bool password_path(const std::string& login, const std::string& password);
    bool mfa_path(const std::string& login, const std::string& password);
    // Handles pending events once; throws (ending the sign-in quietly) once Cancel was asked for.
    void keep_responsive();
    // The request's answer (or error), sent on a worker while the dialog keeps handling events.
    Json send_responsively(DetachedRequest request);
    // check_user_profile with its request sent that way.
    bool profile_read();
    void set_input_enabled(bool enabled);
    // Shows the browser-wait notice with the address (text: WAITING_TEXT or NO_BROWSER_TEXT), or
    // hides it (empty url), and fits the dialog to its content again.
    void show_waiting(const std::string& text, const std::string& url);
    void end_with(int code);

    CaldrixAPI& api_;
    BrowserSignInOptions browser_;
    wxBoxSizer* sizer_ = nullptr;
    bool signing_in_ = false;
    bool cancel_requested_ = false;
};

}  // namespace caldrix::gui
