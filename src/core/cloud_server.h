#pragma once
// The address of the cloud theme service the page talks to: a build setting, which the environment variable
// VELMO_CLOUD_SERVER replaces for one run of the app when it is set at start.

#include <string>
#include <string_view>

namespace velmo {

// The build's setting (CMake cache variable VELMO_DEFAULT_CLOUD_SERVER).
std::string_view default_cloud_server();

// `variable` (the value of VELMO_CLOUD_SERVER, or null) without surrounding white space when anything is left,
// else the build's setting.
std::string cloud_server_from(const char* variable);

}  // namespace velmo
