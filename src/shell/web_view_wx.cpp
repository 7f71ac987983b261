// Where the platform web view is reached through wx's portable API (WKWebView, WebView2).
#include "shell/bridge.h"

namespace velmo::shell {

bool install_message_handler(wxWebView& view, std::function<void(const std::string&)> on_message) {
  if (!view.AddScriptMessageHandler("velmo")) return false;
  view.Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED,
            [on_message = std::move(on_message)](wxWebViewEvent& event) { on_message(event.GetString().utf8_string()); });
  return true;
}

void prepare_web_view_environment() {}

}  // namespace velmo::shell
