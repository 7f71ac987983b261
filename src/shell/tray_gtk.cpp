// GTK's status icon reports a left click once, when the button goes down. The window is shown only when the
// button comes up again, as on the other platforms, so the release is watched for here.

#include <wx/timer.h>
#include <wx/utils.h>

#include <memory>

#include "shell/tray.h"

namespace velmo::shell {

void on_left_release(wxTaskBarIcon& icon, std::function<void()> on_release) {
  // Owned by the icon's handler, so it goes when the icon does.
  auto timer = std::make_shared<wxTimer>();
  timer->Bind(wxEVT_TIMER, [watch = timer.get(), on_release = std::move(on_release)](wxTimerEvent&) {
    if (wxGetMouseState().LeftIsDown()) return;
    watch->Stop();
    on_release();
  });
  icon.Bind(wxEVT_TASKBAR_LEFT_DOWN, [timer](wxTaskBarIconEvent&) {
    if (!timer->IsRunning()) timer->Start(15);
  });
}

}  // namespace velmo::shell
