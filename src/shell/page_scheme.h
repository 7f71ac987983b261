#pragma once
// Serves the embedded page under velmo://app/…: the page's only source, so it never loads its own code
// from the disk or the network.

#include <wx/webview.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmo::shell {

inline constexpr const char* kPageUrl = "velmo://app/index.html";

// "velmo://app/assets/a.js?v=1#x" → "/assets/a.js" (percent-escapes decoded); nothing for another host.
std::optional<std::string> page_path_of(std::string_view uri);

class PageSchemeHandler final : public wxWebViewHandler {
 public:
  PageSchemeHandler() : wxWebViewHandler("velmo") {}
  wxFSFile* GetFile(const wxString& uri) override;
};

}  // namespace velmo::shell
