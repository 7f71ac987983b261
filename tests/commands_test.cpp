/*
 * Tests the command layer: the static command table, the argument checks check_call applies before
 * a command runs, the lock on shared app state that a failing holder poisons, the serial executor,
 * and the velmoctl program's invoke and stdio modes. The velmoctl tests run the program as a child
 * with VELMO_ROOT pointed into a temporary directory. They compare its exit status, stdout and
 * stderr.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "core/commands.h"
#include "core/executors.h"
#include "test_support.h"

namespace velmo {
namespace {
namespace fs = std::filesystem;

TEST(CommandTable, ListsEveryCommandOnceWithItsKind) {
  std::set<std::string_view> names;
  // insert's second is false for a name already seen, so a duplicate is reported by name; together
  // with the count this pins 17 distinct commands.
  for (const auto& command : command_table()) EXPECT_TRUE(names.insert(command.name).second) << command.name;
  EXPECT_EQ(names.size(), 17u);
  EXPECT_EQ(find_command("run_script_streaming")->kind, Kind::Pool);
  EXPECT_EQ(find_command("read_theme_preview")->kind, Kind::Pool);
  EXPECT_EQ(find_command("run_cli")->kind, Kind::Serial);
  // The gallery's cache reads must not wait behind engine runs on the serial thread; entries are replaced
  // by rename, so a read beside a write sees one whole entry or the other.
  EXPECT_EQ(find_command("read_cloud_preview_cache")->kind, Kind::Pool);
  EXPECT_EQ(find_command("write_cloud_preview_cache")->kind, Kind::Serial);
}

TEST(Dispatcher, RefusesBadCallsNamingCommandAndKey) {
  // Each refusal names the command and, when one is at fault, the key. A null required value
  // counts as missing, and a port must be an integer in 0..65535, so a fraction or numeric text is
  // refused. value must fit 0..4294967295, and a boolean is not read from text.
  const std::tuple<std::string, json, std::string> cases[] = {
      {"no_such_command", json::object(), "Unknown command: \"no_such_command\""},
      {"run_cli", json::array(), "run_cli: the arguments must be a JSON object"},
      {"run_script_streaming", {{"extraArgs", json::array()}}, "run_script_streaming: missing required argument \"script\""},
      {"run_script_streaming", {{"script", nullptr}, {"extraArgs", json::array()}},
       "run_script_streaming: missing required argument \"script\""},
      {"run_cli", {{"command", "status"}, {"args", {"--app", 1}}}, "run_cli: argument \"args\" must be an array of texts"},
      {"run_cli", {{"command", 7}, {"args", json::array()}}, "run_cli: argument \"command\" must be a text"},
      {"run_cli", {{"command", "s"}, {"args", json::array()}, {"product", false}}, "run_cli: argument \"product\" must be a text"},
      {"run_powershell_script", {{"script", "a"}, {"extraArgs", json::array()}, {"envVars", {{"A", 1}}}},
       "run_powershell_script: argument \"envVars\" must be an object whose values are texts"},
      {"check_cdp_port", {{"port", 65536}}, "check_cdp_port: argument \"port\" must be an integer from 0 to 65535"},
      {"check_cdp_port", {{"port", -1}}, "check_cdp_port: argument \"port\" must be an integer from 0 to 65535"},
      {"check_cdp_port", {{"port", 9341.5}}, "check_cdp_port: argument \"port\" must be an integer from 0 to 65535"},
      {"check_cdp_port", {{"port", "9341"}}, "check_cdp_port: argument \"port\" must be an integer from 0 to 65535"},
      {"cdp_bg_opacity", {{"port", 1}, {"value", 4294967296}},
       "cdp_bg_opacity: argument \"value\" must be an integer from 0 to 4294967295"},
      {"cdp_bg_opacity", {{"port", 1}, {"value", -5}}, "cdp_bg_opacity: argument \"value\" must be an integer from 0 to 4294967295"},
      {"cdp_entry_visible", {{"port", 1}, {"value", "true"}}, "cdp_entry_visible: argument \"value\" must be a boolean"},
  };
  for (const auto& [name, args, error] : cases) {
    auto call = check_call(name, args);
    ASSERT_FALSE(call) << name << " " << args.dump();
    EXPECT_EQ(call.error(), error);
  }
}

TEST(Dispatcher, NullAndAbsentOptionalArgumentsAreTheSame) {
  const std::pair<std::string, json> pairs[] = {
      {"get_stored_theme", {{"product", nullptr}}},
      {"cdp_bg_opacity", {{"port", 9341}, {"value", nullptr}, {"persist", nullptr}}},
      {"run_script_streaming", {{"script", "a.command"}, {"extraArgs", json::array()}, {"envVars", nullptr}}},
  };
  for (const auto& [name, with_nulls] : pairs) {
    // The same call is built with every null entry dropped; both forms must pass and read back
    // alike.
    json absent = json::object();
    for (const auto& [key, value] : with_nulls.items())
      if (!value.is_null()) absent[key] = value;
    auto a = check_call(name, with_nulls);
    auto b = check_call(name, absent);
    ASSERT_TRUE(a && b) << name;
    EXPECT_EQ(a->second.optional_text("product"), std::nullopt);
    EXPECT_EQ(a->second.optional_boolean("persist"), b->second.optional_boolean("persist"));
    EXPECT_EQ(a->second.optional_unsigned("value"), b->second.optional_unsigned("value"));
  }
  // Arguments may be left out entirely for a command that takes none, or only optional ones.
  EXPECT_TRUE(check_call("get_app_info", nullptr));
  EXPECT_TRUE(check_call("get_persistence_state", nullptr));
}

TEST(AppStateLock, AHolderThatThrowsPoisonsIt) {
  AppState state({"root", "node", "root/src/cli.mjs"});
  // This guard is a temporary that is released at the end of the statement with no exception,
  // which leaves the lock usable.
  ASSERT_TRUE(state.lock());
  try {
    auto guard = state.lock();
    // The guard is destroyed while this exception unwinds, and that release marks the state as
    // poisoned.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto again = state.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");

  Context context{state, nullptr};
  // A command that needs the state fails with the same poisoned-lock text instead of running.
  auto info = run_command(*find_command("get_app_info"), Args(json::object()), context);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "poisoned lock: another task failed inside");
}

TEST(Executors, SerialCallsRunOneAtATimeInArrivalOrder) {
  Executors executors(2);
  std::mutex mutex;
  std::vector<int> order;
  int running = 0, most = 0;
  for (int i = 0; i < 20; ++i)
    executors.run_serial([&, i] {
      {
        std::lock_guard lock(mutex);
        // most records the largest number of tasks inside at once, so a final value of 1 shows
        // that no two ran together.
        most = std::max(most, ++running);
      }
      // The sleep widens each task's window so that any overlap would show up in most.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mutex);
      --running;
      order.push_back(i);
    });
  // Reading most and order below relies on wait_idle having let every queued task finish.
  executors.wait_idle();
  EXPECT_EQ(most, 1);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

class Velmoctl : public ::testing::Test {
 protected:
  // env starts as a copy of this process's environment, and VELMO_ROOT points under the per-test
  // TempDir, which get_app_info later reports as root.
  Velmoctl() : env(Environment::current()) { env.set("VELMO_ROOT", (tmp / "root").string()); }
  test::TempDir tmp;
  Environment env;
};

TEST_F(Velmoctl, InvokeExitCodesSeparateAnswersFailuresAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Every refusal, including ARGS_JSON that does not parse, exits with status 2, prints nothing on
  // stdout and one line on stderr.
  const Case cases[] = {
      {{"invoke", "no_such_command"}, 2, "", "Unknown command: \"no_such_command\"\n"},
      {{"invoke", "run_script_streaming", R"({"extraArgs":[]})"}, 2, "",
       "run_script_streaming: missing required argument \"script\"\n"},
      {{"invoke", "check_cdp_port", R"({"port":70000})"}, 2, "",
       "check_cdp_port: argument \"port\" must be an integer from 0 to 65535\n"},
      {{"invoke", "get_app_info", "{not json"}, 2, "", "velmoctl: ARGS_JSON is not valid JSON\n"},
  };
  for (const auto& c : cases) {
    auto run = test::run_velmoctl(c.args, env, tmp.path());
    EXPECT_EQ(run.status, c.status) << c.args[1];
    EXPECT_EQ(run.out, c.out) << c.args[1];
    EXPECT_EQ(run.err, c.err) << c.args[1];
  }
  // With no ARGS_JSON the call succeeds with status 0, and its answer is the only output, on
  // stdout.
  auto info = test::run_velmoctl({"invoke", "get_app_info"}, env, tmp.path());
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.err, "");
  EXPECT_EQ(json::parse(info.out)["root"], (tmp / "root").string());
}

TEST_F(Velmoctl, StdioAnswersEveryLineByIdIncludingRefusals) {
  const std::string input =
      R"({"id":1,"cmd":"get_app_info","args":{}})" "\n"
      R"({"id":2,"cmd":"nope","args":{}})" "\n"
      R"({"id":3,"cmd":"get_stored_theme","args":{"product":7}})" "\n"
      "this is not json\n"
      R"({"id":"x","cmd":"run_cli","args":{"command":"status","args":[]}})" "\n"
      R"({"id":5,"cmd":"get_app_info"})" "\n";
  auto run = test::run_velmoctl({"stdio"}, env, tmp.path(), input);
  ASSERT_EQ(run.status, 0) << run.err;

  // Answers are keyed by the dumped id, so the number 1 and the string "x" stay distinct keys.
  std::map<std::string, json> answers;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    json message = json::parse(line);
    answers[message["id"].dump()] = message;
  }
  // Six input lines give six answers although four requests fail, and the program still exits 0.
  ASSERT_EQ(answers.size(), 6u) << run.out;
  EXPECT_EQ(answers["1"]["ok"], true);
  EXPECT_EQ(answers["1"]["value"]["root"], (tmp / "root").string());
  EXPECT_EQ(answers["2"], json::parse(R"({"id":2,"ok":false,"error":"Unknown command: \"nope\""})"));
  EXPECT_EQ(answers["3"]["error"], "get_stored_theme: argument \"product\" must be a text");
  // The line that is not JSON is answered under a null id.
  EXPECT_EQ(answers["null"]["ok"], false);
  EXPECT_EQ(answers["\"x\""]["ok"], false);
  // A request with no args field succeeds like one with empty args.
  EXPECT_EQ(answers["5"]["ok"], true);
}

}  // namespace
}  // namespace velmo
