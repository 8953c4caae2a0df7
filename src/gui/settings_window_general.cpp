// SettingsWindow: "General BOM Settings": the four choices, the existing part list with "Locate",
// read-only mode under enforced team settings, and saving.
#include <wx/artprov.h>
#include <wx/statbox.h>
#include <wx/utils.h>

#include <algorithm>

#include "caldrix_sdk/caldrix_api.h"
#include "caldrix_sdk/caldrix_exceptions.h"
#include "caldrix_sdk/catalog_choice.h"
#include "common/constants.h"
#include "common/logger.h"
#include "gui/settings_window.h"

namespace caldrix::gui {

namespace {

// Looks a fetched result up without changing the map. A name with no entry gives a null Json, so a
// fetch that left nothing behind still reaches choose_catalog and choose_template as an ordinary
// argument and no exception is thrown here.
Json result_of(const std::map<std::string, Json>& results, const std::string& name) {
    const auto found = results.find(name);
    return found == results.end() ? Json() : found->second;
}

// The stored reference, or none when it is absent or unreadable.
std::optional<Serializable> stored_reference(CaldrixAPI& api, const char* key) {
    try {
        return api.config().get_reference(key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An empty string stands for both a control that was not built and a choice with nothing selected.
// save_config takes either as "leave the stored value alone".
std::string choice_text(const wxChoice* choice) {
    return choice == nullptr ? std::string() : utf8(choice->GetStringSelection());
}

}  // namespace

// Must run before create_general_section, which fills the catalog choice from catalog_list and
// selects catalog_index. Called later, it would change the members but not the control.
void SettingsWindow::_initialize_catalog_list(const std::map<std::string, Json>& results) {
    CatalogChoice choice = choose_catalog(result_of(results, "get_catalog_list"),
                                          stored_reference(api, ConfigKeys::DEFAULT_CATALOG));
    // The two moves empty parts of the local choice; its index is a plain number and can still be
    // read afterwards.
    catalog_list = std::move(choice.catalogs);
    KICAD_ITEMS_CATALOG = std::move(choice.default_catalog);
    catalog_index = static_cast<int>(choice.index);
}

// Same order rule as for the catalogs: template_list and template_index have to be ready when the
// "BOM Template" row is built. The index counts positions in template_list, so the two are
// replaced together.
void SettingsWindow::_initialize_template_list(const std::map<std::string, Json>& results) {
    TemplateChoice choice = choose_template(result_of(results, "get_template_list"),
                                            stored_reference(api, ConfigKeys::BOM_TEMPLATE));
    template_list = std::move(choice.templates);
    template_index = static_cast<int>(choice.index);
}

// Until a schematic has been read, its fields are unknown, so the part number list starts with the
// stored field, or the default one, as the sole candidate. _schematic_worker later replaces the
// list with the fields found in the export.
void SettingsWindow::_initialize_thumbnails_pn() {
    // The function needs its namespace here: inside the class the bare name thumbnail_index means
    // the member being assigned.
    thumbnail_index =
        static_cast<int>(caldrix::thumbnail_index(api.config().get(ConfigKeys::THUMBNAIL_METHOD)));
    const Json stored = api.config().get(ConfigKeys::PART_NUMBER_SELECTOR);
    // A value that is missing or is not text would make get<std::string>() throw, so the type is
    // tested first and the default field steps in.
    const std::string field =
        stored.is_string() ? stored.get<std::string>() : std::string(constants::DEFAULT_PART_NUMBER);
    const PartNumberChoice choice = choose_part_number({field}, field);
    libraryFields = choice.fields;
    part_number_index = static_cast<int>(choice.index);
}

// Builds the pane from the lists and indexes that the _initialize_ methods left in the members,
// and stores the controls for the event handlers, save_config and the schematic updates. Ownership
// of the windows goes to their wx parents and that of the sizers to the pane, so nothing is
// deleted here.
wxCollapsiblePane* SettingsWindow::create_general_section(wxWindow* parent) {
    // wxCP_NO_TLW_RESIZE keeps the top-level window at its size when the pane is opened or folded;
    // by default wxWidgets would resize it.
    auto* pane = new wxCollapsiblePane(parent, wxID_ANY, "General BOM Settings", wxDefaultPosition,
                                       wxDefaultSize, wxCP_DEFAULT_STYLE | wxCP_NO_TLW_RESIZE);
    pane->SetName("general_section");
    // The contents belong in the window returned by GetPane, the part that folds away, and not in
    // the collapsible pane itself.
    wxWindow* inner = pane->GetPane();
    auto* pane_sizer = new wxBoxSizer(wxVERTICAL);
    auto* box = new wxStaticBoxSizer(wxVERTICAL, inner, "Manage Options for Schematic BOM Generation");
    wxWindow* owner = box->GetStaticBox();

    auto* grid = new wxFlexGridSizer(2, 10, 10);
    // Columns count from zero, so column 1, the choices, takes the spare width while the labels
    // keep theirs.
    grid->AddGrowableCol(1);
    wxFont bold;
    const auto add_row = [&](const char* label_text, const char* name, const std::vector<std::string>& items,
                             int selected, const char* tooltip) {
        auto* label = new wxStaticText(owner, wxID_ANY, label_text);
        // A default wxFont is not valid, so the first row derives the bold font from its own label
        // and later rows reuse it. The "Existing BOM:" label below uses it too, so at least one
        // row has to be added before that.
        if (!bold.IsOk()) bold = label->GetFont().Bold();
        label->SetFont(bold);
        grid->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
        auto* choice = new wxChoice(owner, wxID_ANY);
        choice->SetName(name);
        for (const auto& item : items) choice->Append(wxs(item));
        // An index outside the list leaves the choice without a selection. With an empty list and
        // index 0, the test 0 < 0 fails, choice_text later returns an empty string, and saving
        // keeps the stored value.
        if (selected >= 0 && selected < static_cast<int>(items.size())) choice->SetSelection(selected);
        choice->SetToolTip(tooltip);
        grid->Add(choice, 1, wxEXPAND | wxRIGHT, 12);
        return choice;
    };
    std::vector<std::string> catalog_names, template_names;
    // The names are added in the order of catalog_list, so one index is valid for both the list
    // and the control.
    for (const auto& c : catalog_list) catalog_names.push_back(entry_name(c));
    for (const auto& t : template_list) template_names.push_back(entry_name(t));
    catalog_choice = add_row("Default Catalog:", "catalog_choice", catalog_names, catalog_index,
                             "The catalog for non-configured parts");
    bom_choice = add_row("BOM Template:", "bom_choice", template_names, template_index,
                         "The template for BOM creation");
    thumb_choice = add_row("Thumbnail Method:", "thumb_choice", constants::THUMBNAIL_OPTIONS(),
                           thumbnail_index, "Control whether and how thumbnails are generated");
    part_selector_choice = add_row("Part Number Selector:", "part_selector_choice", libraryFields,
                                   part_number_index, "Attribute to use as Part Number");
    box->Add(grid, 1, wxEXPAND | wxALL, 10);

    // Disabled choices still show their values. This has to follow the add_row calls, which create
    // the four controls.
    if (is_read_only_)
        for (wxChoice* choice : {catalog_choice, bom_choice, thumb_choice, part_selector_choice})
            choice->Disable();

    box->Add(new wxStaticLine(owner, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);

    auto* bom_row = new wxBoxSizer(wxHORIZONTAL);
    auto* bom_label = new wxStaticText(owner, wxID_ANY, "Existing BOM:");
    bom_label->SetFont(bold);
    bom_row->Add(bom_label, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    existing_bom_path =
        new wxTextCtrl(owner, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
    existing_bom_path->SetName("existing_bom_path");
    bom_row->Add(existing_bom_path, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
    locate_bom_btn = new wxButton(owner, wxID_ANY, "Locate");
    locate_bom_btn->SetName("locate_bom_btn");
    locate_bom_btn->SetBitmap(wxArtProvider::GetBitmap(wxART_FIND, wxART_BUTTON, wxSize(16, 16)));
    locate_bom_btn->SetToolTip("Locate Existing BOM document");
    // Measured after the bitmap is set, so the icon counts in the best width. The -1 leaves the
    // height to the control.
    locate_bom_btn->SetMinSize(wxSize(std::max(100, locate_bom_btn->GetBestSize().GetWidth()), -1));
    bom_row->Add(locate_bom_btn, 0, wxALIGN_CENTER_VERTICAL);
    box->Add(bom_row, 0, wxEXPAND | wxALL, 10);

    pane_sizer->Add(box, 1, wxEXPAND);
    inner->SetSizer(pane_sizer);
    pane_sizer->SetSizeHints(inner);

    locate_bom_btn->Bind(wxEVT_BUTTON, &SettingsWindow::on_locate, this);
    catalog_choice->Bind(wxEVT_CHOICE, &SettingsWindow::on_catalog_choice, this);
    bom_choice->Bind(wxEVT_CHOICE, &SettingsWindow::on_bom_template_choice, this);
    thumb_choice->Bind(wxEVT_CHOICE, &SettingsWindow::on_thumbnail_choice, this);
    part_selector_choice->Bind(wxEVT_CHOICE, &SettingsWindow::on_part_choice, this);
    for (wxChoice* choice : {catalog_choice, bom_choice, thumb_choice, part_selector_choice})
        wheel_scrolls_page_unless_focused(choice);
    return pane;
}

void SettingsWindow::on_catalog_choice(wxCommandEvent&) {
    catalog_index = catalog_choice->GetSelection();
}
void SettingsWindow::on_bom_template_choice(wxCommandEvent&) {
    template_index = bom_choice->GetSelection();
}
void SettingsWindow::on_thumbnail_choice(wxCommandEvent&) {
    thumbnail_index = thumb_choice->GetSelection();
}
// This position refers to the present libraryFields. When a refresh brings another field list,
// _schematic_worker finds the pick again by its text, since the same field may then stand
// elsewhere.
void SettingsWindow::on_part_choice(wxCommandEvent&) {
    part_number_index = part_selector_choice->GetSelection();
}

void SettingsWindow::on_locate(wxCommandEvent&) {
    // bom_id is filled by the result that _locate_schematic_bom posts, and reset when a chosen
    // project has no schematic to offer. No value and an empty value both mean there is no address
    // to build.
    if (!bom_id || bom_id->empty()) {
        UIHelper::show_warning(
            "No BOM exists for the selected document. Please create one before proceeding");
        return;
    }
    open_url(api.get_web_url() + "/spreadsheet/bom/" + *bom_id + "?viewMode=multiple");
}

void SettingsWindow::open_url(const std::string& url) const {
    // A function set in seams_ takes the place of the real browser launch; its result is read the
    // same way, with false leading to the message that shows the address for opening by hand.
    const bool opened = seams_.open_url ? seams_.open_url(url) : wxLaunchDefaultBrowser(wxs(url));
    if (opened) return;
    CLOG_WARNING(window_log(), "No browser could be started for the part list");
    UIHelper::show_error(
        "No web browser could be started to show the part list. Open this address in "
        "your browser:\n\n" +
        url);
}

// Copies the controls into the configuration, writes it, and then shares it with the team where
// that applies. An empty control is skipped, not stored as empty: if the catalog list could not be
// filled, the stored default catalog survives the save. Failures are logged and thrown on to the
// caller.
void SettingsWindow::save_config() {
    try {
        ConfigManager& config = api.config();
        if (const std::string cli = utf8(kicad_cli_control->GetValue()); !cli.empty())
            config.set(ConfigKeys::KICAD_CLI, cli);
        if (const std::string project = utf8(kicad_project_control->GetValue()); !project.empty())
            config.set(ConfigKeys::KICAD_PROJECT, project);
        // The choice holds just a name, while the configuration stores a reference, so the name is
        // looked up in the list that filled the control. A name without a match leaves the stored
        // reference as it was.
        if (const std::string name = choice_text(catalog_choice); !name.empty())
            if (auto reference = reference_for_name(catalog_list, name))
                config.set(ConfigKeys::DEFAULT_CATALOG, *reference);
        if (const std::string name = choice_text(bom_choice); !name.empty())
            if (auto reference = reference_for_name(template_list, name))
                config.set(ConfigKeys::BOM_TEMPLATE, *reference);
        if (const std::string method = choice_text(thumb_choice); !method.empty())
            config.set(ConfigKeys::THUMBNAIL_METHOD, method);
        if (const std::string field = choice_text(part_selector_choice); !field.empty())
            config.set(ConfigKeys::PART_NUMBER_SELECTOR, field);
        // save() reports failure as a returned text. Turning it into an exception gives callers
        // one way to learn of a failure, and also skips the team upload below when the local save
        // did not succeed.
        if (const auto failure = config.save()) throw std::runtime_error(*failure);
        if (api.is_admin() && team_enforced_) api.save_team_settings(config.get_cloud_configuration());
    } catch (const std::exception& e) {
        CLOG_ERROR(window_log(), "Failed to save settings: {}", e.what());
        // Rethrown so that the caller decides how to tell the user; on_save shows a message box
        // and omits its success text.
        throw;
    }
}

std::string SettingsWindow::save_failure_message(const std::exception& error) {
    return "Unable to save your changes. Please contact Caldrix support for further assistance.\n\n" +
           describe_error(error);
}

void SettingsWindow::on_save(wxCommandEvent&) {
    try {
        save_config();
    } catch (const std::exception& e) {
        UIHelper::show_error(save_failure_message(e));
        return;
    }
    UIHelper::show_info("All set! Your changes have been saved!");
}

}  // namespace caldrix::gui
