namespace velmo {
const char* system_link_handler() { return "/usr/bin/open"; }
}  // namespace velmo
