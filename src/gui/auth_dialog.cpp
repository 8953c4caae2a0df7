#include "gui/auth_dialog.h"

#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "caldrix_sdk/caldrix_api.h"
#include "caldrix_sdk/caldrix_exceptions.h"
#include "common/constants.h"
#include "common/logger.h"
#include "gui/ui_helper.h"

namespace caldrix::gui {

namespace {

Logger& log() {
    static Logger logger = LoggerFactory::get_logger("authDialog");
    return logger;
}

constexpr int MARGIN = 15;

// Raised inside a wait when the user cancels; ends the sign-in without a message.
struct SignInCancelled {};

// Sign-in requests still under way on workers, cancelled ones included. Static: workers may outlive
// every dialog.
std::atomic<int> requests_under_way{0};

// What a sign-in worker hands back. Shared by the worker and the wait, so whichever ends last frees it.
struct Outcome {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;  // guarded by mutex, as are answer and error
    Json answer;
    std::exception_ptr error;
};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

const wxColour LINK_COLOUR(0, 120, 215);

}  // namespace

AuthDialog::AuthDialog(CaldrixAPI& api, BrowserSignInOptions browser)
    : api_(api), browser_(std::move(browser)) {
    if (!browser_.open_browser)
        browser_.open_browser = [](const std::string& url) {
            if (!wxLaunchDefaultBrowser(wxs(url)))
                throw std::runtime_error("The web browser could not be opened");
        };
    // The address is shown whatever happens, so that a browser that did not open is no dead end.
    browser_.open_browser = [this, launch = std::move(browser_.open_browser)](const std::string& url) {
        try {
            launch(url);
            show_waiting(WAITING_TEXT, url);
        } catch (const std::exception& e) {
            CLOG_WARNING(log(), "(MFA) the browser did not open: {}", e.what());
            show_waiting(NO_BROWSER_TEXT, url);
        }
    };
    UIHelper::set_actual_parent(this);
    create(nullptr, std::nullopt, std::nullopt, wxDEFAULT_DIALOG_STYLE, TITLE(), DEFAULT_SIZE());
}

AuthDialog::~AuthDialog() {
    if (UIHelper::actual_parent() == this) UIHelper::set_actual_parent(nullptr);
}

bool AuthDialog::destroy() {
    UIHelper::set_actual_parent(nullptr);
    return BaseDialog::destroy();
}

void AuthDialog::setup_ui() {
    panel = new wxPanel(this, wxID_ANY);
    panel->SetName("panel");
    sizer_ = new wxBoxSizer(wxVERTICAL);

    auto* heading = new wxStaticText(panel, wxID_ANY, "Sign in to Caldrix");
    heading->SetName("heading");
    wxFont heading_font = heading->GetFont();
    heading_font.SetPointSize(heading_font.GetPointSize() + 4);
    heading_font.SetWeight(wxFONTWEIGHT_BOLD);
    heading->SetFont(heading_font);
    sizer_->Add(heading, 0, wxALIGN_CENTRE_HORIZONTAL | wxTOP, 20);
    sizer_->AddSpacer(12);

    const auto add_label = [this](const char* text) {
        sizer_->Add(new wxStaticText(panel, wxID_ANY, text), 0, wxLEFT | wxTOP, MARGIN);
    };
    const auto add_field = [this](wxWindow* field) {
        sizer_->Add(field, 0, wxEXPAND | wxLEFT | wxRIGHT, MARGIN);
    };

    if (constants::DEBUG_FLAG()) {
        add_label("Server Environment:");
        wxArrayString options;
        for (const auto& name : constants::ENV_OPTIONS()) options.Add(wxs(name));
        env_choice = new wxChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, options);
        env_choice->SetName("env_choice");
        const std::string saved =
            api_.config()
                .get(ConfigKeys::ENVIRONMENT, true, std::string(constants::PRODUCTION_ID))
                .get<std::string>();
        int selection = 2;
        if (saved == constants::DEVELOPMENT_ID)
            selection = 0;
        else if (saved == constants::STAGE_ID)
            selection = 1;
        env_choice->SetSelection(selection);
        add_field(env_choice);
    }

    add_label("Username:");
    login_ctrl = new wxTextCtrl(panel, wxID_ANY);
    login_ctrl->SetName("login_ctrl");
    add_field(login_ctrl);

    add_label("Password:");
    password_ctrl = new wxTextCtrl(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                   wxTE_PASSWORD | wxTE_PROCESS_ENTER);
    password_ctrl->SetName("password_ctrl");
    add_field(password_ctrl);

    show_pw_cb = new wxCheckBox(panel, wxID_ANY, "Show");
    show_pw_cb->SetName("show_pw_cb");
    sizer_->Add(show_pw_cb, 0, wxLEFT | wxTOP, MARGIN);  // a little air below the field
    sizer_->AddSpacer(12);

    auto* links = new wxBoxSizer(wxHORIZONTAL);
    create_link =
        new wxHyperlinkCtrl(panel, wxID_ANY, "Create Account", wxs(constants::CREATE_ACCOUNT_LINK()));
    create_link->SetName("create_link");
    forgot_link =
        new wxHyperlinkCtrl(panel, wxID_ANY, "Forgot your password?", wxs(constants::FORGOT_PASSWORD_LINK()));
    forgot_link->SetName("forgot_link");
    for (auto* link : {create_link, forgot_link}) {
        link->SetNormalColour(LINK_COLOUR);
        link->SetHoverColour(LINK_COLOUR);
        link->SetVisitedColour(LINK_COLOUR);
    }
    links->Add(create_link, 0, wxALIGN_CENTRE_VERTICAL);
    links->AddSpacer(18);
    links->Add(forgot_link, 0, wxALIGN_CENTRE_VERTICAL);
    sizer_->Add(links, 0, wxALIGN_CENTRE_HORIZONTAL | wxTOP, 10);
    sizer_->AddSpacer(14);

    waiting_panel = new wxPanel(panel, wxID_ANY);
    waiting_panel->SetName("waiting_panel");
    auto* waiting_sizer = new wxBoxSizer(wxVERTICAL);
    waiting_lbl = new wxStaticText(waiting_panel, wxID_ANY, WAITING_TEXT);
    waiting_lbl->SetName("waiting_lbl");
    waiting_lbl->SetFont(waiting_lbl->GetFont().Bold());
    waiting_sizer->Add(waiting_lbl, 0, wxBOTTOM, 6);
    waiting_url =
        new wxTextCtrl(waiting_panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    waiting_url->SetName("waiting_url");
    waiting_sizer->Add(waiting_url, 0, wxEXPAND);
    waiting_panel->SetSizer(waiting_sizer);
    waiting_panel->Hide();
    sizer_->Add(waiting_panel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, MARGIN);

    sizer_->Add(new wxStaticLine(panel, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, MARGIN);
    sizer_->AddSpacer(8);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* sign_in = new wxButton(panel, wxID_OK, "Sign In");
    sign_in->SetName("sign_in_btn");
    sign_in->SetDefault();
    auto* cancel = new wxButton(panel, wxID_CANCEL, "Cancel");
    cancel->SetName("cancel_btn");
    buttons->AddStretchSpacer();
    buttons->Add(sign_in, 0);
    buttons->AddSpacer(10);
    buttons->Add(cancel, 0);
    sizer_->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, MARGIN);
    panel->SetSizer(sizer_);

    sign_in->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_sign_in(); });
    password_ctrl->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { on_sign_in(); });
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_cancel(); });
    show_pw_cb->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { on_toggle_show_pw(); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        if (signing_in_ && event.CanVeto()) {
            event.Veto();
            on_cancel();
            return;
        }
        event.Skip();  // the toolkit's close of a modal dialog ends it with Cancel
    });
    login_ctrl->SetFocus();

    // The size the content needs, from the start (a window manager's frame must not squeeze it),
    // and again once pending layout has run; then the last user name.
    fit_to_content(true);
    UIHelper::post([weak = wxWeakRef<wxDialog>(this), this] {
        if (weak) fit_to_content(true);
    });
    // The last user name, unless the user has started typing one meanwhile.
    UIHelper::post([weak = wxWeakRef<wxTextCtrl>(login_ctrl), this] {
        if (weak && weak->IsEmpty()) weak->ChangeValue(wxs(api_.username().value_or("")));
    });
}

std::string AuthDialog::chosen_environment() const {
    const auto& options = constants::ENV_OPTIONS();
    if (env_choice != nullptr) {
        const int selection = env_choice->GetSelection();
        if (selection >= 0 && selection < static_cast<int>(options.size())) return options[selection];
    }
    return options.back();
}

std::pair<std::string, std::string> AuthDialog::get_credentials() const {
    return {chosen_environment(), trimmed(utf8(login_ctrl->GetValue()))};
}

int AuthDialog::requests_in_flight() {
    return requests_under_way.load();
}

void AuthDialog::on_sign_in() {
    if (signing_in_) return;  // Enter pressed again while a sign-in waits
    api_.save_environment(chosen_environment());

    const std::string login = trimmed(utf8(login_ctrl->GetValue()));
    const std::string password = utf8(password_ctrl->GetValue());
    if (login.empty() || password.empty()) {
        UIHelper::show_warning(EMPTY_FIELDS_TEXT);
        return;
    }

    signing_in_ = true;
    cancel_requested_ = false;
    set_input_enabled(false);
    wxBusyCursor busy;
    bool signed_in = false;
    try {
        signed_in = password_path(login, password) || mfa_path(login, password);
    } catch (const SignInCancelled&) {
        CLOG_INFO(log(), "sign-in cancelled by the user; back to the sign-in dialog");
        // Tokens that arrived before the Cancel must not sign the user in after all.
        if (api_.config().get(ConfigKeys::ACCESS_TOKEN).is_string()) api_.sign_out();
    }
    signing_in_ = false;
    set_input_enabled(true);
    show_waiting("", "");
    if (signed_in) {
        end_with(wxID_OK);
        return;
    }
    // Failed or cancelled: the dialog is back for another attempt, ready for the password again.
    password_ctrl->SetFocus();
    password_ctrl->SelectAll();
}

void AuthDialog::keep_responsive() {
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_ALL);
    if (cancel_requested_) throw SignInCancelled{};
}

Json AuthDialog::send_responsively(DetachedRequest request) {
    // The worker holds the request and the outcome only, never the dialog or the client: after a
    // Cancel its late answer lands in the outcome and is dropped with it.
    auto outcome = std::make_shared<Outcome>();
    ++requests_under_way;
    try {
        std::thread([shared = outcome, detached = std::move(request)]() mutable {
            {
                // Released before the count drops, so a request counted as ended holds nothing.
                const std::shared_ptr<Outcome> ends = std::move(shared);
                const DetachedRequest request = std::move(detached);
                Json answer;
                std::exception_ptr error;
                try {
                    answer = request.send();
                } catch (...) {
                    error = std::current_exception();
                }
                {
                    // Moved, not copied: the worker keeps no reference to the failure, so the dialog's
                    // thread, which handles it, is also the one that destroys it.
                    std::lock_guard lock(ends->mutex);
                    ends->answer = std::move(answer);
                    ends->error = std::move(error);
                    ends->done = true;
                }
                ends->ended.notify_all();
            }
            --requests_under_way;
        }).detach();
    } catch (...) {
        --requests_under_way;
        throw;
    }
    for (;;) {
        {
            std::unique_lock lock(outcome->mutex);
            if (outcome->ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return outcome->done; })) {
                if (outcome->error) {
                    const std::exception_ptr error = std::move(outcome->error);
                    outcome->error = nullptr;
                    std::rethrow_exception(error);
                }
                return std::move(outcome->answer);
            }
        }
        keep_responsive();
    }
}

bool AuthDialog::profile_read() {
    const std::optional<DetachedRequest> request = api_.user_profile_request();
    return api_.apply_user_profile(request ? send_responsively(*request) : Json());
}

void AuthDialog::show_waiting(const std::string& text, const std::string& url) {
    if (waiting_panel == nullptr || IsBeingDeleted()) return;
    waiting_lbl->SetLabel(wxs(text));
    waiting_url->ChangeValue(wxs(url));
    waiting_panel->Show(!url.empty());
    // The label wraps within the dialog's width instead of widening it.
    waiting_lbl->Wrap(GetClientSize().GetWidth() - 2 * MARGIN);
    fit_to_content();
    Refresh();
}

bool AuthDialog::password_path(const std::string& login, const std::string& password) {
    try {
        api_.store_access_token_answer(send_responsively(api_.access_token_request(login, password)));
        CLOG_DEBUG(log(), "authorization passed");
        if (!profile_read()) throw std::runtime_error("No user profile after the sign-in");
        return true;
    } catch (const std::exception& e) {
        CLOG_ERROR(log(), "non MFA authentication error. {}", e.what());
    }
    return false;
}

bool AuthDialog::mfa_path(const std::string& login, const std::string& password) {
    try {
        CLOG_INFO(log(), "(MFA) fetch session token");
        const std::string session =
            session_token_of(send_responsively(session_token_request(api_, login, password)));
        BrowserSignInOptions options = browser_;
        // Keep the dialog painted and its Cancel alive while the browser sign-in waits.
        options.while_waiting = [this] { keep_responsive(); };
        mfa_authorize(api_, session, options);
        CLOG_DEBUG(log(), "mfa authorization passed");
        if (!profile_read()) throw std::runtime_error("No user profile after the browser sign-in");
        return true;
    } catch (const CaldrixAPIError& e) {
        CLOG_ERROR(log(), "(MFA) catch api error. {}", e.what());
        UIHelper::show_error(e.get_user_message());
    } catch (const std::exception& e) {
        CLOG_ERROR(log(), "(MFA) catch error. {}", e.what());
        // The fixed first line says that the sign-in failed; the cause follows in words.
        UIHelper::show_error(std::string(MFA_FAILED_TEXT) + "\n\n" + describe_error(e));
    }
    return false;
}

void AuthDialog::set_input_enabled(bool enabled) {
    for (wxWindow* control : std::initializer_list<wxWindow*>{env_choice, login_ctrl, password_ctrl,
                                                              show_pw_cb, FindWindow(wxID_OK)})
        if (control != nullptr) control->Enable(enabled);
}

void AuthDialog::end_with(int code) {
    if (IsModal())
        EndModal(code);
    else
        SetReturnCode(code);
}

void AuthDialog::on_cancel() {
    if (signing_in_) {
        cancel_requested_ = true;  // the browser wait stops at its next turn; the dialog stays
        return;
    }
    end_with(wxID_CANCEL);
}

void AuthDialog::on_toggle_show_pw() {
    const wxString text = password_ctrl->GetValue();
    const bool masked = !show_pw_cb->GetValue();
    int position = -1;
    for (std::size_t i = 0; i < sizer_->GetItemCount(); ++i)
        if (sizer_->GetItem(i)->GetWindow() == password_ctrl) position = static_cast<int>(i);
    sizer_->Detach(password_ctrl);
    password_ctrl->Destroy();

    password_ctrl = new wxTextCtrl(panel, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                                   wxTE_PROCESS_ENTER | (masked ? wxTE_PASSWORD : 0));
    password_ctrl->SetName("password_ctrl");
    sizer_->Insert(position, password_ctrl, 0, wxEXPAND | wxLEFT | wxRIGHT, MARGIN);
    panel->Layout();
    password_ctrl->SetFocus();
    password_ctrl->MoveAfterInTabOrder(login_ctrl);
    // Taking the focus selects the whole text; the next key would replace the password. Put the
    // caret at the end instead, once the focus has settled.
    CallAfter([field = wxWeakRef<wxTextCtrl>(password_ctrl)] {
        if (field) field->SetSelection(field->GetLastPosition(), field->GetLastPosition());
    });
}

void AuthDialog::on_key_event(wxKeyEvent& event) {
    switch (event.GetKeyCode()) {
        case WXK_ESCAPE:
            on_cancel();
            return;
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER:
            on_sign_in();
            return;
        default:
            event.Skip();
    }
}

}  // namespace caldrix::gui
