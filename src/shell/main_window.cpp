#include "shell/main_window.h"

#include <wx/image.h>
#include <wx/mstream.h>

#include "core/link_opener.h"
#include "shell/embedded_files.h"
#include "shell/page_scheme.h"

namespace velmo::shell {
namespace {

constexpr int kWidth = 960;
constexpr int kHeight = 680;
constexpr int kMinWidth = 760;
constexpr int kMinHeight = 520;

}  // namespace

MainWindow::MainWindow()
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8("Velmo主题"), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE, kMainWindowLabel) {}

Result<MainWindow*> MainWindow::create(const wxIconBundle& icons, std::function<void(wxCloseEvent&)> on_close) {
  auto* window = new MainWindow();
  expose_window_label(*window, kMainWindowLabel);
  if (!icons.IsEmpty()) window->SetIcons(icons);

  // The scheme handler must be in place before the view exists (WKWebView reads it at creation).
  wxWebView* view = wxWebView::New(wxWebViewBackendDefault);
  if (!view) {
    window->Destroy();
    return fail("the web view is not available on this system");
  }
  view->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new PageSchemeHandler()));
  if (!view->Create(window, wxID_ANY, kPageUrl)) {
    delete view;
    window->Destroy();
    return fail("the web view could not be created");
  }
  window->web_view_ = view;
  // Only the embedded page may live in this view: it holds the bridge to every backend command. A link
  // or a dropped file would load something else here, so web links go to the browser and the rest nowhere.
  view->Bind(wxEVT_WEBVIEW_NAVIGATING, [](wxWebViewEvent& event) {
    const std::string url = event.GetURL().utf8_string();
    if (page_path_of(url)) return;
    event.Veto();
    (void)open_link(url);
  });
  view->Bind(wxEVT_WEBVIEW_NEWWINDOW, [](wxWebViewEvent& event) { (void)open_link(event.GetURL().utf8_string()); });

  // Sizes are the page's area in logical pixels, as the page's layout expects them.
  window->SetClientSize(window->FromDIP(wxSize(kWidth, kHeight)));
  window->SetMinClientSize(window->FromDIP(wxSize(kMinWidth, kMinHeight)));
  window->Centre(wxBOTH);
  window->Bind(wxEVT_CLOSE_WINDOW, [on_close = std::move(on_close)](wxCloseEvent& event) { on_close(event); });
  return window;
}

void show_main_window() {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* frame = dynamic_cast<wxTopLevelWindow*>(window);
    if (!frame || frame->GetName() != kMainWindowLabel) continue;
    if (frame->IsIconized()) frame->Iconize(false);
    frame->Show(true);
    frame->Raise();
    frame->SetFocus();
    return;
  }
}

wxIconBundle load_app_icons() {
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler());
  wxIconBundle bundle;
  for (const EmbeddedFile& file : app_icon_files()) {
    if (file.mime_type != "image/png") continue;
    auto bytes = inflate(file);
    if (!bytes) continue;
    wxMemoryInputStream stream(bytes->data(), bytes->size());
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    if (!image.IsOk()) continue;
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    if (icon.IsOk()) bundle.AddIcon(icon);
  }
  return bundle;
}

}  // namespace velmo::shell
