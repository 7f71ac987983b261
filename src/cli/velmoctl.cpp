// velmoctl: the command table from a terminal (invoke) and as JSON lines over stdio, with the executors
// and the start-up discovery of the app itself.

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/executors.h"
#include "core/facilities.h"

namespace {

using velmo::json;

// Exit codes: kFailed when a command ran and failed, kRefused for usage errors, bad ARGS_JSON and
// refused calls.
constexpr int kFailed = 1;
constexpr int kRefused = 2;

// One line without indentation; invalid UTF-8 is replaced instead of throwing, so every message
// stays a single line.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

velmo::Facilities make_facilities() {
  return velmo::Facilities(std::make_unique<velmo::FallbackSecretStore>(velmo::open_system_secret_store()));
}

int usage() {
  std::cerr << "usage: velmoctl invoke [--events] COMMAND [ARGS_JSON]\n"
               "       velmoctl stdio\n";
  return kRefused;
}

// "--events" may appear anywhere and is removed, setting the flag; what remains must be COMMAND
// and an optional ARGS_JSON.
int invoke(std::vector<std::string_view> words) {
  bool events = false;
  std::erase_if(words, [&](std::string_view w) { return w == "--events" ? (events = true) : false; });
  if (words.empty() || words.size() > 2) return usage();

  json args = json::object();
  if (words.size() == 2) {
    args = json::parse(words[1], nullptr, false);
    if (args.is_discarded()) {
      std::cerr << "velmoctl: ARGS_JSON is not valid JSON\n";
      return kRefused;
    }
  }

  // Shared by the event callback and the final error write, since events may arrive from executor
  // threads.
  std::mutex stderr_mutex;
  velmo::AppState state(velmo::discover_app_paths());
  velmo::Context context{state, [&](std::string_view event, const json& payload) {
                           if (!events) return;
                           std::lock_guard lock(stderr_mutex);
                           std::cerr << compact(velmo::event_message(event, payload)) << '\n' << std::flush;
                         }};
  velmo::Facilities facilities = make_facilities();
  velmo::Executors executors;
  std::promise<velmo::Outcome> finished;
  // The answer comes through the callback, so the promise blocks until it arrives; wait_idle then
  // lets any other pending work finish before state, context and facilities are destroyed.
  velmo::dispatch_call(executors, context, facilities, words[0], args,
                       [&](velmo::Outcome outcome) { finished.set_value(std::move(outcome)); });
  const velmo::Outcome outcome = finished.get_future().get();
  executors.wait_idle();

  if (outcome.result) {
    std::cout << compact(*outcome.result) << '\n';
    return 0;
  }
  std::lock_guard lock(stderr_mutex);
  std::cerr << outcome.result.error() << '\n';
  return outcome.refused ? kRefused : kFailed;
}

// Each stdin line is one request; answers are written as lines tagged with the request's id,
// possibly out of order, with event lines interleaved, and the mutex keeps each line whole.
int stdio() {
  std::mutex stdout_mutex;
  const auto write_line = [&](const json& message) {
    std::lock_guard lock(stdout_mutex);
    std::cout << compact(message) << '\n' << std::flush;
  };

  velmo::AppState state(velmo::discover_app_paths());
  velmo::Context context{state, [&](std::string_view event, const json& payload) {
                           write_line(velmo::event_message(event, payload));
                         }};
  velmo::Facilities facilities = make_facilities();
  velmo::Executors executors;

  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank or whitespace-only lines are skipped without an answer.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json call = json::parse(line, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      // A malformed request is still answered, with its id when the line was an object that had
      // one, otherwise with null.
      json id = call.is_object() && call.contains("id") ? call["id"] : json(nullptr);
      write_line(velmo::answer_message(id, velmo::fail("Invalid request: expected {\"id\":N,\"cmd\":\"…\",\"args\":{…}}")));
      continue;
    }
    json id = call.value("id", json(nullptr));
    const std::string name = call["cmd"].get<std::string>();
    // The id is copied into the callback because the loop's id changes; write_line is captured by
    // reference and lives until after wait_idle.
    velmo::dispatch_call(executors, context, facilities, name, call.value("args", json(nullptr)),
                         [&write_line, id](velmo::Outcome outcome) { write_line(velmo::answer_message(id, outcome.result)); });
  }
  // At end of input, waits for calls still running so their callbacks never reach destroyed
  // locals.
  executors.wait_idle();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> words(argv + 1, argv + argc);
  if (words.empty()) return usage();
  const std::string_view verb = words.front();
  words.erase(words.begin());
  if (verb == "invoke") return invoke(std::move(words));
  // stdio takes no further words; any extra word falls through to usage.
  if (verb == "stdio" && words.empty()) return stdio();
  return usage();
}
