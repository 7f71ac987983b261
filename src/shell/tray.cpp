/*
 * Builds the status-bar tray icon with a two-item menu and routes its clicks to the TrayActions.
 * Both setup_status_bar_tray and on_menu read one static table, so menu item wx ids and clicked
 * ids always match. on_menu maps a clicked id back to the item's string id and calls show or quit.
 * A released left click on the icon also calls show.
 */
#include "shell/tray.h"

#include <array>
#include <string_view>

namespace velmo::shell {
namespace {

struct TrayItem {
  std::string_view id;
  const char* text;
  int wx_id;
};

// The menu's items, in order; a separator stands between them.
const std::array<TrayItem, 2>& tray_items() {
  // The wx ids are reserved on the first call only; every later call returns the same table, so
  // ids stay stable between building the menu and handling it.
  static const std::array<TrayItem, 2> items = {{
      {"velmo-tray-show", "打开Velmo主题", wxWindow::NewControlId()},
      {"velmo-tray-quit", "退出Velmo主题", wxWindow::NewControlId()},
  }};
  return items;
}

}  // namespace

StatusBarTray::StatusBarTray(std::unique_ptr<wxMenu> menu, TrayActions actions)
    : menu_(std::move(menu)), actions_(std::move(actions)) {
  Bind(wxEVT_MENU, &StatusBarTray::on_menu, this);
  on_left_release(*this, [this] { actions_.show(); });
}

StatusBarTray::~StatusBarTray() { RemoveIcon(); }

void StatusBarTray::on_menu(wxCommandEvent& event) {
  for (const TrayItem& item : tray_items()) {
    // A menu event whose id is not in the table falls through the loop and does nothing.
    if (item.wx_id != event.GetId()) continue;
    if (item.id == "velmo-tray-show") actions_.show();
    else if (item.id == "velmo-tray-quit") actions_.quit();
    return;
  }
}

Result<std::unique_ptr<StatusBarTray>> setup_status_bar_tray(const wxIconBundle& icons, TrayActions actions) {
  auto menu = std::make_unique<wxMenu>();
  const auto& items = tray_items();
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before every item but the first, giving item, separator, item.
    if (i > 0 && !menu->AppendSeparator()) return fail("The tray menu could not be built");
    if (!menu->Append(items[i].wx_id, wxString::FromUTF8(items[i].text)))
      return fail("The tray menu item " + std::string(items[i].id) + " could not be built");
  }
  auto tray = std::make_unique<StatusBarTray>(std::move(menu), std::move(actions));
  // The tray already exists here; returning the failure destroys it, and its destructor removes
  // the icon.
  if (icons.IsEmpty()) return fail("bundled app icon missing");
  // The bundle lets the tray pick the size that suits its height.
  wxVector<wxBitmap> bitmaps;
  // Every icon in the bundle becomes one bitmap of its own size, so the bitmap bundle has the same
  // sizes to choose from.
  for (size_t i = 0; i < icons.GetIconCount(); ++i) bitmaps.push_back(wxBitmap(icons.GetIconByIndex(i)));
  if (!tray->SetIcon(wxBitmapBundle::FromBitmaps(bitmaps), wxString::FromUTF8(kTrayTooltip)))
    return fail(std::string("The tray icon ") + kTrayIconId + " could not be built");
  return tray;
}

}  // namespace velmo::shell
