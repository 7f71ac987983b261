// Where wx reports the tray click as it happens (macOS, Windows).
#include "shell/tray.h"

namespace velmo::shell {

void on_left_release(wxTaskBarIcon& icon, std::function<void()> on_release) {
  icon.Bind(wxEVT_TASKBAR_LEFT_UP, [on_release = std::move(on_release)](wxTaskBarIconEvent&) { on_release(); });
}

}  // namespace velmo::shell
