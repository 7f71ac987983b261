/*
 * Holds every page-callable backend command as static data, and the path a call takes through it.
 * check_call looks the name up and check_arguments validates the JSON against that command's
 * ArgSpec list, producing an Args. run_command then invokes the handler and turns anything thrown
 * into error text. Handlers are capture-less lambdas that read typed values out of Args and
 * forward them to engine, CDP, control-channel, cache and file functions, with answer folding
 * their Result into JSON. The Args accessors assume check_arguments already ran: the required ones
 * read their key without testing that it is present.
 */
#include "core/commands.h"

#include <algorithm>
#include <exception>

#include "core/cdp_evaluate.h"
#include "core/cdp_http.h"
#include "core/control_channel.h"
#include "core/discovery.h"
#include "core/engine_runner.h"
#include "core/file_transfer.h"
#include "core/preview_cache.h"
#include "core/script_runner.h"
#include "core/skin_state.h"

namespace velmo {
namespace {

using enum ArgType;

// Errors pass through unchanged, a successful void Result becomes JSON null, and any other value
// is converted to json, so every handler shares the Result<json> signature.
template <class T>
Result<json> answer(Result<T> result) {
  if (!result) return fail(std::move(result.error()));
  if constexpr (std::is_void_v<T>) return json(nullptr);
  else return json(std::move(*result));
}

// Copies root, node command and CLI path while holding the AppState lock, answering the lock's own
// error if it cannot be taken; the platform name is fixed at compile time.
Result<json> get_app_info(const Args&, Context& context) {
  auto state = context.state.lock();
  if (!state) return fail(state.error());
  json info = json::object();
  info["root"] = (*state)->root;
  info["nodePath"] = (*state)->node_command;
  info["cliPath"] = (*state)->cli_path;
  info["platform"] = platform_name();
  return info;
}

// A function-local static, built once on first use, so the span from command_table and the
// pointers from find_command stay valid for the program's life. Each entry gives name, argument
// schema (key, type, optional flag), serial or pool execution, and a capture-less lambda that
// converts to Handler.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"get_app_info", {}, Kind::Serial, get_app_info},
      {"run_cli", {{"command", Text}, {"args", TextArray}, {"product", Text, true}}, Kind::Serial,
       [](const Args& a, Context& c) {
         // run_cli is called without a limit, so its default kCliTimeLimit applies.
         return answer(run_cli(c.state, a.text("command"), a.texts("args"), a.optional_text("product")));
       }},
      {"run_script_streaming", {{"script", Text}, {"extraArgs", TextArray}, {"envVars", TextMap, true}}, Kind::Pool,
       [](const Args& a, Context& c) {
         // Unlike the others this handler receives the whole Context, event sink included, rather
         // than just the state.
         return answer(run_script_streaming(c, a.text("script"), a.texts("extraArgs"), a.optional_text_map("envVars")));
       }},
      {"run_powershell_script", {{"script", Text}, {"extraArgs", TextArray}, {"envVars", TextMap, true}},
       Kind::Serial,
       [](const Args& a, Context& c) {
         return answer(
             run_powershell_script(c.state, a.text("script"), a.texts("extraArgs"), a.optional_text_map("envVars")));
       }},
      {"check_cdp_port", {{"port", Port}}, Kind::Serial,
       [](const Args& a, Context&) -> Result<json> { return check_cdp_port(a.port("port")); }},
      {"cdp_switch_theme", {{"port", Port}, {"themeId", Text}}, Kind::Serial,
       [](const Args& a, Context&) { return answer(cdp_switch_theme(a.port("port"), a.text("themeId"))); }},
      {"cdp_bg_opacity", {{"port", Port}, {"value", Unsigned, true}, {"persist", Boolean, true}}, Kind::Serial,
       [](const Args& a, Context&) {
         return answer(cdp_bg_opacity(a.port("port"), a.optional_unsigned("value"), a.optional_boolean("persist")));
       }},
      {"cdp_entry_visible", {{"port", Port}, {"value", Boolean, true}}, Kind::Serial,
       [](const Args& a, Context&) { return answer(cdp_entry_visible(a.port("port"), a.optional_boolean("value"))); }},
      {"sync_theme_state", {{"product", Text, true}, {"themeId", Text}, {"bumpRevision", Boolean, true}},
       Kind::Serial,
       [](const Args& a, Context&) {
         return answer(sync_theme_state(a.optional_text("product"), a.text("themeId"), a.optional_boolean("bumpRevision")));
       }},
      {"get_stored_theme", {{"product", Text, true}}, Kind::Serial,
       [](const Args& a, Context&) -> Result<json> {
         // The lookup's result is tested and dereferenced directly rather than passed through
         // answer, so an absent stored theme answers JSON null, never an error.
         const auto theme = get_stored_theme(a.optional_text("product"));
         return theme ? json(*theme) : json(nullptr);
       }},
      {"get_persistence_state", {{"product", Text, true}}, Kind::Serial,
       [](const Args& a, Context&) -> Result<json> {
         const auto enabled = get_persistence_state(a.optional_text("product"));
         return enabled ? json(*enabled) : json(nullptr);
       }},
      {"switch_theme_fast", {{"themeId", Text}, {"port", Port}, {"product", Text, true}}, Kind::Serial,
       [](const Args& a, Context&) {
         return answer(switch_theme_fast(a.text("themeId"), a.port("port"), a.optional_text("product")));
       }},
      {"read_cloud_preview_cache", {{"key", Text}}, Kind::Pool,
       [](const Args& a, Context&) { return answer(read_cloud_preview_cache(a.text("key"))); }},
      {"write_cloud_preview_cache", {{"key", Text}, {"data", Text}}, Kind::Serial,
       [](const Args& a, Context&) { return answer(write_cloud_preview_cache(a.text("key"), a.text("data"))); }},
      {"write_temp_file_base64", {{"data", Text}, {"extension", Text}}, Kind::Serial,
       [](const Args& a, Context&) { return answer(write_temp_file_base64(a.text("data"), a.text("extension"))); }},
      {"read_file_base64", {{"path", Text}}, Kind::Serial,
       [](const Args& a, Context& c) { return answer(read_file_base64(c.state, a.text("path"))); }},
      {"read_theme_preview", {{"path", Text}}, Kind::Pool,
       [](const Args& a, Context& c) { return answer(read_theme_preview(c.state, a.text("path"))); }},
  };
  return commands;
}

// Wording for check_arguments' type errors, e.g. port given as -1 yields "must be an integer from
// 0 to 65535"; the empty fallback is reached only for a value outside the enum.
std::string_view type_phrase(ArgType type) {
  switch (type) {
    case Text: return "a text";
    case TextArray: return "an array of texts";
    case TextMap: return "an object whose values are texts";
    case Port: return "an integer from 0 to 65535";
    case Unsigned: return "an integer from 0 to 4294967295";
    case Boolean: return "a boolean";
  }
  return "";
}

// JSON integers may be held signed or unsigned, so both are tested; negatives are refused before
// the cast so -1 cannot wrap to a huge value, and floats such as 8080.0 fail both tests.
bool is_integer_up_to(const json& value, uint64_t most) {
  if (value.is_number_unsigned()) return value.get<uint64_t>() <= most;
  return value.is_number_integer() && value.get<int64_t>() >= 0 && static_cast<uint64_t>(value.get<int64_t>()) <= most;
}

// For TextArray and TextMap every element must be a string, so an empty array or object passes;
// iterating a JSON object visits its values, not its keys.
bool fits(const json& value, ArgType type) {
  switch (type) {
    case Text: return value.is_string();
    case TextArray:
      return value.is_array() && std::ranges::all_of(value, [](const json& v) { return v.is_string(); });
    case TextMap:
      return value.is_object() && std::ranges::all_of(value, [](const json& v) { return v.is_string(); });
    case Port: return is_integer_up_to(value, 65535);
    case Unsigned: return is_integer_up_to(value, UINT32_MAX);
    case Boolean: return value.is_boolean();
  }
  return false;
}

}  // namespace

std::span<const Command> command_table() { return table(); }

// Linear search by name; the first entry with that name wins and an unknown name gives null.
const Command* find_command(std::string_view name) {
  const auto& commands = table();
  auto it = std::ranges::find(commands, name, &Command::name);
  return it == commands.end() ? nullptr : &*it;
}

// An unknown name fails with the name quoted, e.g. Unknown command: "foo", before any argument is
// looked at.
Result<std::pair<const Command*, Args>> check_call(std::string_view name, const json& args) {
  const Command* command = find_command(name);
  if (!command) return fail("Unknown command: \"" + std::string(name) + "\"");
  auto checked = check_arguments(name, command->args, args);
  if (!checked) return fail(std::move(checked.error()));
  return std::pair{command, std::move(*checked)};
}

// A null args counts as an empty object, so a command whose keys are all optional can be called
// with no arguments. Keys outside the schema are dropped and a key given as null counts as absent.
// The result therefore holds only present, type-checked values, and the first failing key ends the
// check.
Result<Args> check_arguments(std::string_view name, std::span<const ArgSpec> schema, const json& args) {
  if (!args.is_null() && !args.is_object())
    return fail(std::string(name) + ": the arguments must be a JSON object");

  json checked = json::object();
  for (const ArgSpec& spec : schema) {
    const json* value = nullptr;
    if (args.is_object())
      if (auto it = args.find(spec.key); it != args.end()) value = &*it;
    if (!value || value->is_null()) {
      if (spec.optional) continue;
      return fail(std::string(name) + ": missing required argument \"" + std::string(spec.key) + "\"");
    }
    if (!fits(*value, spec.type))
      return fail(std::string(name) + ": argument \"" + std::string(spec.key) + "\" must be " +
                  std::string(type_phrase(spec.type)));
    // The value is copied so the Args owns its data apart from the caller's JSON.
    checked[std::string(spec.key)] = *value;
  }
  return Args(std::move(checked));
}

// A handler exception such as a JSON type error becomes "name: what()", and anything not derived
// from std::exception gets a fixed text, so nothing escapes to the executor thread.
Result<json> run_command(const Command& command, const Args& args, Context& context) noexcept {
  try {
    return command.handler(args, context);
  } catch (const std::exception& e) {
    return fail(std::string(command.name) + ": " + e.what());
  } catch (...) {
    return fail(std::string(command.name) + ": unexpected failure");
  }
}

const json* Args::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

// Precondition: the key is marked required in the command's schema, since find's null result is
// dereferenced unchecked.
std::string Args::text(std::string_view key) const { return find(key)->get<std::string>(); }

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const json* v = find(key);
  return v ? std::optional(v->get<std::string>()) : std::nullopt;
}

std::vector<std::string> Args::texts(std::string_view key) const { return find(key)->get<std::vector<std::string>>(); }

// Turns the checked object into key/value pairs in the order the json object iterates them; values
// are known to be strings.
std::optional<std::vector<std::pair<std::string, std::string>>> Args::optional_text_map(std::string_view key) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, value] : v->items()) pairs.emplace_back(k, value.get<std::string>());
  return pairs;
}

// The schema capped the value at 65535, so the narrowing cast keeps it intact; get<uint64_t> also
// reads a non-negative value stored as signed.
uint16_t Args::port(std::string_view key) const { return static_cast<uint16_t>(find(key)->get<uint64_t>()); }

// Checked against UINT32_MAX, so the cast to 32 bits loses nothing.
std::optional<uint32_t> Args::optional_unsigned(std::string_view key) const {
  const json* v = find(key);
  return v ? std::optional(static_cast<uint32_t>(v->get<uint64_t>())) : std::nullopt;
}

std::optional<bool> Args::optional_boolean(std::string_view key) const {
  const json* v = find(key);
  return v ? std::optional(v->get<bool>()) : std::nullopt;
}

}  // namespace velmo
