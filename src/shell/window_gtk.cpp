// On X11 the window's label becomes its WM_WINDOW_ROLE, through GtkWindow's "role" property.

#include <glib-object.h>

#include "shell/main_window.h"

namespace velmo::shell {

void expose_window_label(wxFrame& window, const char* label) {
  if (auto* widget = window.GetHandle()) g_object_set(G_OBJECT(widget), "role", label, nullptr);
}

}  // namespace velmo::shell
