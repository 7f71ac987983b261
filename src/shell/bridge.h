#pragma once
// The bridge between the page and the backend inside the app. The page posts call texts through the
// script message handler "velmo"; answers and events go back as window.__velmoBridge.receive(message),
// always on the UI thread and in the order they were produced.

#include <wx/webview.h>

#include <functional>
#include <memory>
#include <string>
#include <mutex>

#include "core/commands.h"
#include "core/executors.h"
#include "core/facilities.h"

namespace velmo::shell {

// Messages for the page from any thread. Lives as long as anything may still post (worker threads may
// outlive the window at quit), so it is shared and can be closed.
class PageLink : public std::enable_shared_from_this<PageLink> {
 public:
  // UI thread only.
  void attach(wxWebView* view) { view_ = view; }
  // From now on posts are dropped; called on the UI thread before the app goes away.
  void close();
  // Any thread.
  void post(const json& message);

 private:
  std::mutex mutex_;
  bool open_ = true;
  wxWebView* view_ = nullptr;  // read on the UI thread only
};

// The script that hands one message to the page. Non-ASCII is escaped so the text survives any encoding
// on its way into the web view.
std::string receive_script(const json& message);

// Platform hook: whatever the native web view must find in the process environment; called first in main.
void prepare_web_view_environment();

// Platform hook: passes every text the page posts to the message handler "velmo" to `on_message`, on the
// UI thread, from the page's first script on. False when the handler could not be installed.
bool install_message_handler(wxWebView& view, std::function<void(const std::string&)> on_message);

// Hands every message the page posts to the command table or the facilities, with answers going back
// through `link`. Only the handing over happens on the UI thread; no command runs there.
void connect_bridge(wxWebView& view, std::shared_ptr<PageLink> link, Executors& executors, Context& context,
                    Facilities& facilities);

}  // namespace velmo::shell
