#pragma once
// The one window, labelled "main": the page in a web view, hidden rather than closed.

#include <wx/frame.h>
#include <wx/iconbndl.h>
#include <wx/webview.h>

#include <functional>

#include "core/result.h"

namespace velmo::shell {

inline constexpr const char* kMainWindowLabel = "main";

class MainWindow final : public wxFrame {
 public:
  // `on_close` decides what a close request does; the window never destroys itself.
  static Result<MainWindow*> create(const wxIconBundle& icons, std::function<void(wxCloseEvent&)> on_close);
  wxWebView& web_view() { return *web_view_; }

 private:
  MainWindow();
  wxWebView* web_view_ = nullptr;
};

// Brings the window "main" back: out of the minimized state, visible, focused. Each step is tried even when
// the one before did nothing; there is nothing to report.
void show_main_window();

// The application icons compiled into the program, as one bundle; empty when none could be decoded.
wxIconBundle load_app_icons();

// Platform hook: lets the desktop see the window's label (on X11, its WM_WINDOW_ROLE).
void expose_window_label(wxFrame& window, const char* label);

}  // namespace velmo::shell
