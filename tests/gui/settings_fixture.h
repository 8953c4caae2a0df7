#pragma once
// What the settings-window tests share: the substitute service, a signed-in client whose settings
// point at the real kicad-cli and at a copy of a KiCad demo project, the window itself, and clean-up
// that waits for the window's background tasks so that the next test starts with free task ids.
#include <gtest/gtest.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>
#ifdef __WXMSW__
// windows.h, which the toolkit's headers bring in, defines ERROR, the name of a task state here.
#include <wx/msw/wrapwin.h>
#undef ERROR
#endif

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/task_manager.h"
#include "gui/desktop.h"
#include "gui/settings_window.h"
#include "gui/wx_test_support.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"

namespace caldrix::test {

namespace fs = std::filesystem;
using substitute::FaultRule;
using substitute::JournalEntry;
using substitute::SubstituteServer;

#ifdef _WIN32
// kicad-cli has no Windows build here: nothing is stored, and the tests that run it are skipped.
inline const fs::path KICAD_CLI;
#else
inline const fs::path KICAD_CLI = "/usr/bin/kicad-cli";
#endif
inline const fs::path KICAD_DEMOS = "/usr/share/kicad/demos";

// Copies a project folder (files the export needs: schematics, symbol libraries, project, library
// tables) into `into`, writable; returns the copy's .kicad_pro.
inline fs::path copy_project(const fs::path& folder, const std::string& project, const fs::path& into) {
    fs::create_directories(into);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        const auto name = entry.path().filename();
        if (ext != ".kicad_sch" && ext != ".kicad_sym" && ext != ".kicad_pro" && name != "sym-lib-table")
            continue;
        const fs::path target = into / entry.path().lexically_relative(folder);
        fs::create_directories(target.parent_path());
        fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    }
    return into / (project + ".kicad_pro");
}

// PNG width and height from the IHDR chunk; {0, 0} when the bytes are not a PNG.
inline std::pair<unsigned, unsigned> png_size(const std::string& bytes) {
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    if (bytes.size() < 24 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    const auto be32 = [&](std::size_t at) {
        return (unsigned(static_cast<unsigned char>(bytes[at])) << 24) |
               (unsigned(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (unsigned(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               unsigned(static_cast<unsigned char>(bytes[at + 3]));
    };
    return {be32(16), be32(20)};
}

// Sends a click to a button as the toolkit does: only while it is enabled.
inline bool click(wxWindow* button) {
    if (button == nullptr || !button->IsEnabled()) return false;
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
    return true;
}

// Chooses an entry of a drop-down as a user does (selection plus the choice event).
inline void choose(wxChoice* choice, int index) {
    choice->SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(index);
    choice->ProcessWindowEvent(event);
}

// Expands or collapses a pane as a user does (the pane changes, then tells its handlers).
inline void toggle(wxCollapsiblePane* pane, bool expand) {
    pane->Collapse(!expand);
    wxCollapsiblePaneEvent event(pane, pane->GetId(), !expand);
    pane->ProcessWindowEvent(event);
}

inline fs::path screenshot(wxWindow* window, const std::string& name, wxWindow* also = nullptr) {
    return save_screenshot(window, name, also);
}

// Window seams that replace only the screen height the sizing works with.
inline gui::SettingsWindow::Seams with_max_height(std::function<int()> height) {
    gui::SettingsWindow::Seams seams;
    seams.max_win_height = std::move(height);
    return seams;
}

// A fault that answers every matching request (or the first `times`) with this status.
inline FaultRule failing(const std::string& method, const std::string& path, int status, int times = -1) {
    FaultRule rule;
    rule.method = method;
    rule.path = path;
    rule.status = status;
    rule.times = times;
    return rule;
}

class SettingsWindowTest : public ::testing::Test {
  protected:
    using Window = gui::SettingsWindow;

    void TearDown() override {
        close_window();
        fs::remove_all(constants::OUTPUT_FOLDER());
    }

    // Signs in and stores kicad-cli and the project (an empty path stores nothing).
    CaldrixAPI& sign_in(const std::string& user, const std::string& password, const fs::path& project,
                        const fs::path& cli = KICAD_CLI) {
        api_ = service_.signed_in(user, password);
        if (!cli.empty()) api_->config().set(ConfigKeys::KICAD_CLI, cli.string());
        if (!project.empty()) api_->config().set(ConfigKeys::KICAD_PROJECT, project.string());
        api_->config().save();
        return *api_;
    }

    fs::path demo(const std::string& name = "ecc83", const std::string& project = "ecc83-pp") {
        return copy_project(KICAD_DEMOS / name, project, work_ / name);
    }

    // Builds and shows the window; waits for the first schematic refresh (when one can run) and the
    // part-list lookup.
    Window& open(Window::Seams seams = {}, bool wait_for_refresh = true) {
        construct(std::move(seams));
        if (wait_for_refresh) {
            EXPECT_TRUE(pump_until([&] { return window_->schematic_updates() >= 1; },
                                   "the first schematic refresh", std::chrono::minutes(3)));
        }
        TaskManager::get_manager().wait(Window::LOCATE_SCHEMATIC_BOM, std::chrono::minutes(1));
        pump_pending();  // the lookup's posted result
        EXPECT_TRUE(wait_until_on_screen(window_));
        return *window_;
    }

    // Builds and shows the window without handling any event yet: nothing posted has arrived.
    Window& construct(Window::Seams seams = {}) {
        window_ = new Window(*api_, std::move(seams));
        window_ref_ = window_;
        window_->Show();
        return *window_;
    }

    template <class T>
    T* control(const std::string& name) {
        T* found = find<T>(window_, name);
        EXPECT_NE(found, nullptr) << "no control named " << name;
        return found;
    }

    // Destroys the window and waits for its background tasks, so the next test finds free task ids.
    void close_window() {
        if (window_ref_) {
            window_->Destroy();
            EXPECT_TRUE(pump_until([&] { return !window_ref_; }, "the settings window's deletion"));
        }
        window_ = nullptr;
        for (const char* id :
             {Window::SCHEMATIC_WORKER_TASK, Window::LOCATE_SCHEMATIC_BOM, Window::START_BOM_PROCESS})
            TaskManager::get_manager().wait(id, std::chrono::minutes(5));
        pump_pending();  // what the tasks posted last
    }

    ServiceFixture service_;
    TempDir work_{"caldrix-settings-window"};
    std::unique_ptr<CaldrixAPI> api_;
    Window* window_ = nullptr;
    wxWeakRef<wxWindow> window_ref_;
};

}  // namespace caldrix::test
