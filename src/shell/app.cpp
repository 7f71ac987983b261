// velmo: the desktop app. Start-up finds the resource root and Node.js before any window exists, then shows
// the one window with the page, answers the page's calls, and keeps a tray icon until the user quits.

#include <wx/app.h>
#include <wx/log.h>
#include <wx/taskbar.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "core/app_state.h"
#include "core/executors.h"
#include "core/facilities.h"
#include "shell/bridge.h"
#include "shell/main_window.h"
#include "shell/tray.h"

namespace velmo::shell {

class VelmoApp final : public wxApp {
 public:
  bool OnInit() override;
  int OnRun() override;
  int OnExit() override;
#ifdef __WXOSX__
  void MacReopenApp() override { show_main_window(); }
#endif

 private:
  void on_close(wxCloseEvent& event);
  void start_tray();
  void quit(int status);

  std::unique_ptr<AppState> state_;
  std::unique_ptr<Context> context_;
  std::shared_ptr<PageLink> page_link_;
  // Never deleted: quitting must not wait for a command still running on them (a long engine run), and
  // the process ends right after the event loop (see main).
  Executors* executors_ = nullptr;
  Facilities* facilities_ = nullptr;
  wxIconBundle icons_;
  std::unique_ptr<StatusBarTray> tray_;
  int exit_status_ = 0;
};

bool VelmoApp::OnInit() {
  // wx's default log target opens modal dialogs; this app reports on stderr only.
  delete wxLog::SetActiveTarget(new wxLogStderr());
  SetAppDisplayName(wxString::FromUTF8("Velmo主题"));

  // Resource root, node command and CLI path, before anything else exists.
  state_ = std::make_unique<AppState>(discover_app_paths());

  page_link_ = std::make_shared<PageLink>();
  context_ = std::make_unique<Context>(
      Context{*state_, [link = page_link_](std::string_view event, const json& payload) {
                link->post(event_message(event, payload));
              }});
  executors_ = new Executors();
  facilities_ = new Facilities(std::make_unique<FallbackSecretStore>(open_system_secret_store()));
  icons_ = load_app_icons();

  auto window = MainWindow::create(icons_, [this](wxCloseEvent& event) { on_close(event); });
  if (!window) {
    std::cerr << "velmo: " << window.error() << '\n';
    return false;
  }
  connect_bridge((*window)->web_view(), page_link_, *executors_, *context_, *facilities_);
  (*window)->Show();

  // The tray once the event loop runs.
  CallAfter([this] { start_tray(); });
  return true;
}

void VelmoApp::start_tray() {
  auto tray = setup_status_bar_tray(icons_, {.show = show_main_window, .quit = [this] { quit(0); }});
  if (!tray) {
    std::cerr << "velmo: " << tray.error() << '\n';
    quit(1);
    return;
  }
  tray_ = std::move(*tray);
}

void VelmoApp::on_close(wxCloseEvent& event) {
  // Without a tray host (some Linux desktops) a hidden window could never come back, so closing it quits.
  if (event.CanVeto() && wxTaskBarIcon::IsAvailable()) {
    event.Veto();
    if (auto* window = dynamic_cast<wxWindow*>(event.GetEventObject())) window->Hide();
    return;
  }
  quit(0);
}

void VelmoApp::quit(int status) {
  exit_status_ = status;
  ExitMainLoop();
  wxWakeUpIdle();
}

int VelmoApp::OnRun() {
  const int loop_status = wxApp::OnRun();
  return exit_status_ != 0 ? exit_status_ : loop_status;
}

int VelmoApp::OnExit() {
  page_link_->close();
  tray_.reset();
  return wxApp::OnExit();
}

}  // namespace velmo::shell

wxIMPLEMENT_APP_NO_MAIN(velmo::shell::VelmoApp);

int main(int argc, char** argv) {
  // While the process has one thread, so the environment is not changed under anyone's feet.
  velmo::shell::prepare_web_view_environment();
  const int status = wxEntry(argc, argv);
  // Commands may still be running on the executors' threads; ending here, without joining them or running
  // static destructors under them, is what makes quitting immediate.
  std::fflush(nullptr);
  std::_Exit(status);
}
