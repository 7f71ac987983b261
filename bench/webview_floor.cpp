// The floor for the app's start-up and memory: the least a wxWebView window can be, a 960×680 window
// showing an empty page with the app's background colour.

#include <wx/frame.h>
#include <wx/webview.h>
#include <wx/wx.h>

class FloorApp final : public wxApp {
 public:
  bool OnInit() override {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "webview floor");
    wxWebView::New(frame, wxID_ANY, "data:text/html,<!doctype html><html style='background:%230f0f14'></html>");
    frame->SetClientSize(960, 680);
    frame->Centre();
    frame->Show();
    return true;
  }
};

wxIMPLEMENT_APP(FloorApp);
