#pragma once
// The command table: every backend command the page may call, listed once as data, and the dispatcher
// that checks a call against it before anything runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.h"
#include "core/result.h"

namespace velmo {

enum class ArgType {
  Text,       // JSON string
  TextArray,  // array of strings
  TextMap,    // object whose values are strings
  Port,       // integer 0–65535
  Unsigned,   // integer 0–4294967295
  Boolean,
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

// Serial commands run one at a time in arrival order; pool commands run on the worker pool.
enum class Kind { Serial, Pool };

// A call's arguments after the dispatcher checked them against the command's schema. Accessors for
// required keys cannot fail; optional ones answer nullopt for absent and null alike.
class Args {
 public:
  explicit Args(json object) : object_(std::move(object)) {}

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::optional<std::vector<std::pair<std::string, std::string>>> optional_text_map(std::string_view key) const;
  uint16_t port(std::string_view key) const;
  std::optional<uint32_t> optional_unsigned(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;

 private:
  const json* find(std::string_view key) const;
  json object_;
};

// Where commands send events for the page, e.g. ("script-output", "one line").
using EventSink = std::function<void(std::string_view event, const json& payload)>;

struct Context {
  AppState& state;
  EventSink emit;
};

using Handler = Result<json> (*)(const Args&, Context&);

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  Kind kind;
  Handler handler;
};

std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// Refuses unknown names and arguments that do not fit the schema, with a text naming the command and key.
Result<std::pair<const Command*, Args>> check_call(std::string_view name, const json& args);

// The schema check behind check_call, for other call tables (the page's facilities) that share its rules and texts.
Result<Args> check_arguments(std::string_view name, std::span<const ArgSpec> schema, const json& args);

// Runs a checked call. Never throws: whatever escapes the handler becomes the error text.
Result<json> run_command(const Command& command, const Args& args, Context& context) noexcept;

}  // namespace velmo
