/*
 * Carries messages between the page and the backend. PageLink::post turns a message into a receive
 * script and queues it onto the UI thread; connect_bridge attaches the view, installs the page's
 * handler and hands valid calls to dispatch_call, whose answers return through post. close must
 * run before the app goes away.
 */
#include "shell/bridge.h"

#include <wx/app.h>
#include <wx/log.h>

namespace velmo::shell {

void PageLink::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  view_ = nullptr;
}

void PageLink::post(const json& message) {
  std::lock_guard lock(mutex_);
  if (!open_ || !wxTheApp) return;
  // The queued call holds the link via shared_from_this, and checks view_ only when it runs, so a
  // close in between turns it into a no-op.
  wxTheApp->CallAfter([self = shared_from_this(), script = receive_script(message)] {
    if (self->view_) self->view_->RunScriptAsync(wxString::FromUTF8(script));
  });
}

std::string receive_script(const json& message) {
  return "window.__velmoBridge && window.__velmoBridge.receive(" +
         message.dump(-1, ' ', true, json::error_handler_t::replace) + ")";
}

void connect_bridge(wxWebView& view, std::shared_ptr<PageLink> link, Executors& executors, Context& context,
                    Facilities& facilities) {
  link->attach(&view);
  const bool installed = install_message_handler(view, [link, &executors, &context, &facilities](const std::string& text) {
    // Parsing without exceptions: bad JSON becomes discarded and is answered, echoing any id.
    json call = json::parse(text, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      json id = call.is_object() && call.contains("id") ? call["id"] : json(nullptr);
      link->post(answer_message(id, fail("Invalid request: expected {\"id\":N,\"cmd\":\"…\",\"args\":{…}}")));
      return;
    }
    json id = call.value("id", json(nullptr));
    dispatch_call(executors, context, facilities, call["cmd"].get<std::string>(), call.value("args", json(nullptr)),
                  [link, id](Outcome outcome) { link->post(answer_message(id, outcome.result)); });
  });
  if (!installed) wxLogError("The page's message handler could not be installed");
  // A failed delivery (the page was reloading, say) is worth a line on stderr, never a dialog.
  view.Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [](wxWebViewEvent& event) {
    if (event.IsError()) wxLogWarning("Message to the page failed: %s", event.GetString());
  });
}

}  // namespace velmo::shell
