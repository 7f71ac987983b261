#include "shell/main_window.h"

namespace velmo::shell {

// The label is the frame's wx name; macOS and Windows have no desktop-wide window label to set.
void expose_window_label(wxFrame&, const char*) {}

}  // namespace velmo::shell
