#pragma once
// The status-bar tray: the way back to the hidden window, and the way out of the app.

#include <wx/iconbndl.h>
#include <wx/menu.h>
#include <wx/taskbar.h>

#include <functional>
#include <memory>

#include "core/result.h"

namespace velmo::shell {

inline constexpr const char* kTrayIconId = "velmo-status-bar";
inline constexpr const char* kTrayTooltip = "Velmo主题：关闭窗口后仍在托盘运行";

struct TrayActions {
  std::function<void()> show;  // show_main_window
  std::function<void()> quit;  // ends the app with status 0
};

class StatusBarTray final : public wxTaskBarIcon {
 public:
  StatusBarTray(std::unique_ptr<wxMenu> menu, TrayActions actions);
  ~StatusBarTray() override;

 protected:
  // The menu built once at setup; wx shows it on the secondary click and never on the left one.
  wxMenu* GetPopupMenu() override { return menu_.get(); }

 private:
  void on_menu(wxCommandEvent& event);

  std::unique_ptr<wxMenu> menu_;
  TrayActions actions_;
};

// Builds the tray: menu items, menu, icon, tooltip and handlers. Errors end the app at start-up; without a
// default window icon the error is "bundled app icon missing".
Result<std::unique_ptr<StatusBarTray>> setup_status_bar_tray(const wxIconBundle& icons, TrayActions actions);

// Platform hook: calls `on_release` when a left click on the icon is released, and for nothing else.
void on_left_release(wxTaskBarIcon& icon, std::function<void()> on_release);

}  // namespace velmo::shell
