#include "shell/page_scheme.h"

#include <wx/filesys.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include "shell/embedded_files.h"

namespace velmo::shell {
namespace {

constexpr std::string_view kOrigin = "velmo://app";

// Returns -1 for any non-hex character, which makes page_path_of keep a malformed escape as plain
// text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The stream owns its bytes: WebKit reads them after GetFile has returned.
struct Bytes {
  std::string data;
};
class OwnedMemoryStream final : private Bytes, public wxMemoryInputStream {
 public:
  explicit OwnedMemoryStream(std::string data)
      : Bytes{std::move(data)}, wxMemoryInputStream(Bytes::data.data(), Bytes::data.size()) {}
};

}  // namespace

std::optional<std::string> page_path_of(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kOrigin.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "velmo://apple/…"
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // An escape is decoded only with two hex digits after the '%': "/a%20b" becomes "/a b", while
    // "/a%zz" and a trailing "/a%2" stay literal.
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path.empty() || path == "/") return "/index.html";
  return path;
}

wxFSFile* PageSchemeHandler::GetFile(const wxString& uri) {
  const std::string text = uri.utf8_string();
  auto path = page_path_of(text);
  const EmbeddedFile* file = path ? find_embedded(page_files(), *path) : nullptr;
  if (!file) return nullptr;
  auto bytes = inflate(*file);
  if (!bytes) {
    wxLogError("%s", wxString::FromUTF8(bytes.error()));
    return nullptr;
  }
  return new wxFSFile(new OwnedMemoryStream(std::move(*bytes)), uri, wxString::FromUTF8(file->mime_type.data(), file->mime_type.size()),
                      wxString(), wxDateTime::Now());
}

}  // namespace velmo::shell
