// The page's message handler straight on WebKitGTK's user content manager. wx's AddScriptMessageHandler
// would also run a synchronous script in the page, which holds the first navigation back until a web
// process has started and answered (a few hundred milliseconds at start-up) and spins a nested loop.

#include <webkit2/webkit2.h>

#include "shell/bridge.h"

namespace velmo::shell {
namespace {

using Receiver = std::function<void(const std::string&)>;

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_string(value);
  (*static_cast<Receiver*>(data))(text ? text : "");
  g_free(text);
}

void forget_receiver(gpointer data, GClosure*) { delete static_cast<Receiver*>(data); }

}  // namespace

bool install_message_handler(wxWebView& view, std::function<void(const std::string&)> on_message) {
  auto* web_view = static_cast<WebKitWebView*>(view.GetNativeBackend());
  if (!web_view) return false;
  WebKitUserContentManager* contents = webkit_web_view_get_user_content_manager(web_view);
  g_signal_connect_data(contents, "script-message-received::velmo", G_CALLBACK(on_script_message),
                        new Receiver(std::move(on_message)), forget_receiver, GConnectFlags(0));
  return webkit_user_content_manager_register_script_message_handler(contents, "velmo");
}

}  // namespace velmo::shell
