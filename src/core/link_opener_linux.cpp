namespace velmo {
const char* system_link_handler() { return "xdg-open"; }
}  // namespace velmo
