/*
 * Finds each host's state.json under HOME by looking the product up in a fixed table. The file is
 * read as text that must be UTF-8 and parsed as JSON. The readers turn any failure into nullopt.
 * sync_theme_state reads the file, insists on a top-level object, sets the theme members,
 * optionally counts the revision up and hands the text to an atomic write. That write reuses one
 * temporary name and owner-only permissions. An absent product means kDefaultProduct throughout.
 */
#include "core/skin_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "core/atomic_file.h"
#include "core/text.h"
#include "core/theme_id.h"

namespace velmo {
namespace {
namespace fs = std::filesystem;

// Each host keeps its own directory; the skin engine creates them under these names.
constexpr std::pair<std::string_view, std::string_view> kStateDirectories[] = {
    {"codex", "VelmoCodexSkinStudio"},
    {"doubao", "VelmoCodexSkinStudio-doubao"},
    {"workbuddy", "VelmoCodexSkinStudio-workbuddy"},
    {"trae", "VelmoCodexSkinStudio-trae"},
    {"qianwen", "VelmoCodexSkinStudio-qianwen"},
    {"deepseek", "VelmoCodexSkinStudio-deepseek"},
};

// Fixed, so a temporary file left behind by a failed attempt is reused rather than piling up.
constexpr std::string_view kTempName = "state.json.tmp-velmo-gui";
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;  // the file carries the control token

// Path bytes need not be UTF-8; the lossy conversion keeps error messages valid text by
// substituting U+FFFD.
std::string as_text(const fs::path& path) { return utf8_lossy(path.native()); }

// The whole file as text; the OS's text on failure. Not being UTF-8 is a read failure too.
Result<std::string> read_text_file(const fs::path& path) {
  // fclose as the deleter closes the file on every return, including the UTF-8 rejection below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return fail(os_error_text(errno));
  std::string bytes;
  char buffer[8192];
  for (;;) {
    // Cleared so that a failing read's own errno can be reported; when fread sets none, EIO is
    // reported instead.
    errno = 0;
    const size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, n);
    // Only a full buffer can mean more data; a short read is end of file or an error, which ferror
    // tells apart.
    if (n == sizeof buffer) continue;
    if (std::ferror(file.get())) return fail(os_error_text(errno != 0 ? errno : EIO));
    break;
  }
  if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

// The view points into the caller's optional, so it must not outlive that argument.
std::string_view product_or_default(const std::optional<std::string>& product) {
  return product ? std::string_view(*product) : kDefaultProduct;
}

// Any non-object document, such as an array or a number, simply has no members, so callers need no
// type check first.
const json* member(const json& document, std::string_view key) {
  if (!document.is_object()) return nullptr;
  auto it = document.find(key);
  return it == document.end() ? nullptr : &*it;
}

}  // namespace

std::optional<fs::path> skin_state_path(std::string_view product) {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  for (const auto& [name, directory] : kStateDirectories)
    if (name == product) return fs::path(home) / "Library" / "Application Support" / directory / "state.json";
  return std::nullopt;
}

std::optional<json> read_skin_state(std::string_view product) {
  const auto path = skin_state_path(product);
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  // Parsing without exceptions turns malformed JSON into a discarded value, which becomes nullopt
  // like an unreadable file.
  json document = json::parse(*text, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// JSON integers arrive either as unsigned or as signed numbers: 5 stored as signed gives 5, while
// -1, 2.0 and "7" give nothing.
std::optional<uint64_t> state_revision(const json& document) {
  const json* revision = member(document, "revision");
  if (!revision) return std::nullopt;
  if (revision->is_number_unsigned()) return revision->get<uint64_t>();
  if (revision->is_number_integer() && revision->get<int64_t>() >= 0)
    return static_cast<uint64_t>(revision->get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> get_stored_theme(const std::optional<std::string>& product) {
  const auto document = read_skin_state(product_or_default(product));
  if (!document) return std::nullopt;
  const json* theme = member(*document, "selectedThemeId");
  if (!theme || !theme->is_string()) return std::nullopt;
  return theme->get<std::string>();
}

std::optional<bool> get_persistence_state(const std::optional<std::string>& product) {
  const auto document = read_skin_state(product_or_default(product));
  if (!document) return std::nullopt;
  const json* enabled = member(*document, "persistenceEnabled");
  if (!enabled || !enabled->is_boolean()) return std::nullopt;
  return enabled->get<bool>();
}

Result<bool> sync_theme_state(const std::optional<std::string>& product, std::string_view theme_id,
                              std::optional<bool> bump_revision) {
  // Checked before the file is touched, so a rejected id leaves state.json as it was.
  if (!is_valid_theme_id(theme_id)) return fail("Invalid theme id: " + std::string(theme_id));

  const std::string_view name = product_or_default(product);
  const auto path = skin_state_path(name);
  if (!path) return fail("Unknown product: " + std::string(name));

  // The skin side creates the file; a host without one has nothing to synchronise.
  auto text = read_text_file(*path);
  // Unlike the readers, a missing or non-UTF-8 file is an error here, with the path and the OS
  // text.
  if (!text) return fail("Failed to read " + as_text(*path) + ": " + text.error());

  json document;
  try {
    document = json::parse(*text);
  } catch (const json::parse_error& e) {
    return fail(std::string("Invalid state JSON: ") + e.what());
  }
  // Only the literal text null parses to null; it is treated as an empty object, while empty text
  // fails in the parse above.
  if (document.is_null()) document = json::object();
  // Rewriting anything else as an object would throw away what the skin side keeps there.
  if (!document.is_object()) return fail("Invalid state JSON: top level is not an object");

  const bool bump = bump_revision.value_or(true);
  uint64_t next_revision = 1;
  // A missing or unusable revision counts as absent, so the next one is 1: a revision of 41
  // becomes 42, a string "7" is replaced by 1.
  if (const auto present = state_revision(document)) {
    // Wrapping round to 0 would make the host see an old revision; refuse instead.
    if (bump && *present == std::numeric_limits<uint64_t>::max())
      return fail("Revision in state file cannot be counted up: " + std::to_string(*present));
    next_revision = *present + 1;
  }

  // Both members always get the same id; every other member of the document is kept as read.
  document["selectedThemeId"] = theme_id;
  document["lastNonNativeThemeId"] = theme_id;
  if (bump) document["revision"] = next_revision;

  // Two-space indent, non-ASCII left as UTF-8, invalid UTF-8 in strings replaced instead of
  // throwing, and a trailing newline.
  const std::string output = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  auto written = write_file_atomically(*path, output, kTempName, kOwnerOnly);
  if (!written) {
    const AtomicWriteError& error = written.error();
    // Write and chmod failures name the temporary file they happened on; a rename failure names
    // the target.
    switch (error.step) {
      case AtomicStep::Write:
        return fail("Failed to write " + as_text(error.temp_path) + ": " + error.os_text());
      case AtomicStep::Chmod:
        return fail("Failed to chmod 600 " + as_text(error.temp_path) + ": " + error.os_text());
      case AtomicStep::Rename:
        return fail("Failed to replace " + as_text(*path) + ": " + error.os_text());
    }
  }
  return true;
}

}  // namespace velmo
