// WebKitGTK's own means where wx offers none or a slow one.

#include <webkit2/webkit2.h>

#include <cstdlib>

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

// Straight on the user content manager: wx's AddScriptMessageHandler would also run a synchronous script in
// the page, which holds the first navigation back until a web process has started and answered (a few
// hundred milliseconds at start-up) and spins a nested event loop.
bool install_message_handler(wxWebView& view, std::function<void(const std::string&)> on_message) {
  auto* web_view = static_cast<WebKitWebView*>(view.GetNativeBackend());
  if (!web_view) return false;
  WebKitUserContentManager* contents = webkit_web_view_get_user_content_manager(web_view);
  g_signal_connect_data(contents, "script-message-received::velmo", G_CALLBACK(on_script_message),
                        new Receiver(std::move(on_message)), forget_receiver, GConnectFlags(0));
  return webkit_user_content_manager_register_script_message_handler(contents, "velmo");
}

// The page is a small UI with nothing a GPU would help. WebKitGTK composites every page through OpenGL,
// which costs most of a second before the first paint where GL is software (Mesa's llvmpipe: VMs, remote
// desktops, Xvfb). Its documented switch keeps painting on the CPU; a value the user set wins. (The
// settings' hardware-acceleration policy cannot do this: changed after wx has created the view, "never"
// keeps the web process from starting at all.)
void prepare_web_view_environment() { setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0); }

}  // namespace velmo::shell
