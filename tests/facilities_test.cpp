/*
 * Tests the facilities the page's bridge calls: the link filter and opener, the secret store that
 * falls back to memory, JSON dispatch of facility calls, and the cloud server address. Some tests
 * call the library directly. Others run velmoctl in stdio mode, writing one JSON request per line
 * and parsing one JSON answer per line by id. The last test starts a private session bus and an
 * unlocked keyring daemon, so a secret set by one velmoctl process can be read by the next.
 * Background objects end those daemons when they leave scope, the keyring before the bus, since
 * locals are destroyed in reverse order.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include "core/cloud_server.h"
#include "core/facilities.h"
#include "core/link_opener.h"
#include "core/secret_store.h"
#include "loopback_http_server.h"
#include "test_support.h"

namespace velmo {
namespace {

// The table pins is_openable_link case by case. The prefix match is case-sensitive and allows no
// leading space. The character after the prefix must be a letter, digit or underscore, and a
// single character after it is refused. Unlisted schemes, and an empty string, are refused.
TEST(LinkOpener, OpensOnlyMailTelAndWebLinksWithSomethingAfterThePrefix) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://velmo.example/", true},
      {"http://a.b", true},
      {"http://_x", true},
      {"mailto:hi@velmo.example", true},
      {"tel:+8613800000000", false},  // "+" is not a letter, digit or underscore
      {"tel:13800000000", true},
      {"https://a", false},  // one character after the prefix is not enough
      {"https://", false},
      {"https:///etc/passwd", false},
      {"http://-x", false},
      {"HTTPS://velmo.example", false},
      {" https://velmo.example", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"velmo://app/index.html", false},
      {"ftp://files.example", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_openable_link(url), allowed) << url;

  std::vector<std::string> opened;
  // record collects every URL the opener is handed, so the final check can show that the refused
  // link never reached it.
  const LinkOpener record = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return {};
  };
  EXPECT_TRUE(open_link("https://velmo.example/help", record));
  // A refused link yields the fixed "Refused to open URL" error, and the opener is not called.
  auto refused = open_link("file:///etc/passwd", record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refused to open URL");
  EXPECT_EQ(opened, std::vector<std::string>{"https://velmo.example/help"});

  // When the opener itself fails, open_link passes its error text through unchanged.
  const LinkOpener broken = [](const std::string&) -> Result<void> { return fail("Failed to open URL: No such file"); };
  EXPECT_EQ(open_link("https://velmo.example", broken).error(), "Failed to open URL: No such file");
}

// A system store that never answers, or answers until told to stop.
class ScriptedStore final : public SecretStore {
 public:
  // answers_ is public so a test can flip it after ownership has moved into a FallbackSecretStore,
  // turning a working store into a failing one mid-test.
  explicit ScriptedStore(bool answers) : answers_(answers) {}
  bool answers_;
  std::map<std::string, std::string> values;
  // An unknown key answers an empty optional, a success distinct from a failure.
  Result<std::optional<std::string>> get(const std::string& key) override {
    if (!answers_) return fail("Secret store: no service");
    auto it = values.find(key);
    return it == values.end() ? std::optional<std::string>() : std::optional(it->second);
  }
  Result<void> set(const std::string& key, const std::string& value) override {
    if (!answers_) return fail("Secret store: no service");
    values[key] = value;
    return {};
  }
  Result<void> remove(const std::string& key) override {
    // remove fails with a different text than get and set, so a test can tell whose error was
    // returned.
    if (!answers_) return fail("Secret store: the collection is locked");
    values.erase(key);
    return {};
  }
};

// Against a store that never answers, four calls still behave as a key-value store. Stderr must
// hold the notice exactly once, followed by the first failure's text in parentheses, not once per
// failing call.
TEST(SecretStore, FallsBackToMemoryOnceAndSaysSoOnce) {
  testing::internal::CaptureStderr();
  FallbackSecretStore store(std::make_unique<ScriptedStore>(false));
  EXPECT_EQ(*store.get("velmoCloudToken"), std::nullopt);
  EXPECT_TRUE(store.set("velmoCloudToken", "tok-1"));
  EXPECT_EQ(*store.get("velmoCloudToken"), "tok-1");
  EXPECT_TRUE(store.remove("velmoCloudToken"));
  EXPECT_EQ(*store.get("velmoCloudToken"), std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string(FallbackSecretStore::notice) + " (Secret store: no service)\n");

  testing::internal::CaptureStderr();
  // With no system store at all, the notice is printed alone, without a parenthesised reason.
  FallbackSecretStore none(nullptr);
  EXPECT_TRUE(none.set("k", "v"));
  EXPECT_EQ(*none.get("k"), "v");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(FallbackSecretStore::notice) + "\n");
}

// Once the system store has answered, a later failure is returned to the caller instead of being
// hidden by a switch to memory, and nothing is printed.
TEST(SecretStore, KeepsUsingASystemStoreThatAnsweredAndReportsItsLaterFailures) {
  auto system = std::make_unique<ScriptedStore>(true);
  // raw keeps access to the scripted store after ownership moves into store, so the test can
  // inspect its map and flip answers_.
  ScriptedStore* raw = system.get();
  testing::internal::CaptureStderr();
  FallbackSecretStore store(std::move(system));
  EXPECT_TRUE(store.set("velmoCloudToken", "tok-2"));
  EXPECT_EQ(raw->values.at("velmoCloudToken"), "tok-2");
  raw->answers_ = false;
  auto removed = store.remove("velmoCloudToken");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Secret store: the collection is locked");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// call blocks on a promise until dispatch's callback has run, so each step sees the previous one
// finished. A set, a delete and a get of an absent key all answer JSON null.
TEST(Facilities, SecretAndLinkCallsAnswerAsTheBridgeSays) {
  std::vector<std::string> opened;
  Facilities facilities(std::make_unique<MemorySecretStore>(), [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return {};
  });
  Executors executors;
  const auto call = [&](std::string_view name, const json& args) {
    std::promise<Outcome> done;
    auto future = done.get_future();
    // The callback captures done by reference. That holds only because future.get() below does not
    // return before the callback has set the value.
    facilities.dispatch(executors, name, args, [&](Outcome outcome) { done.set_value(std::move(outcome)); });
    return future.get();
  };
  EXPECT_EQ(*call("facility:secret_get", {{"key", "velmoCloudToken"}}).result, nullptr);
  EXPECT_EQ(*call("facility:secret_set", {{"key", "velmoCloudToken"}, {"value", "秘密"}}).result, nullptr);
  EXPECT_EQ(*call("facility:secret_get", {{"key", "velmoCloudToken"}}).result, "秘密");
  EXPECT_EQ(*call("facility:secret_delete", {{"key", "velmoCloudToken"}}).result, nullptr);
  EXPECT_EQ(*call("facility:secret_get", {{"key", "velmoCloudToken"}}).result, nullptr);
  // A missing argument gives an outcome marked refused, with a message naming both the command and
  // the argument.
  auto missing_value = call("facility:secret_set", {{"key", "k"}});
  EXPECT_TRUE(missing_value.refused);
  EXPECT_EQ(missing_value.result.error(), "facility:secret_set: missing required argument \"value\"");

  EXPECT_EQ(*call("facility:open_url", {{"url", "https://velmo.example"}}).result, nullptr);
  // The open_url refusal surfaces as the result's error, and the recording opener sees only the
  // allowed URL.
  EXPECT_EQ(call("facility:open_url", {{"url", "file:///etc/passwd"}}).result.error(), "Refused to open URL");
  EXPECT_EQ(opened, std::vector<std::string>{"https://velmo.example"});
}

// Four requests of different kinds go through one velmoctl stdio run: a fetch to the loopback
// server, a refused link, a secret write and an ordinary command.
TEST(Facilities, VelmoctlStdioRoutesFacilityCallsBesideCommands) {
  test::LoopbackHttpServer server([](const test::LoopbackHttpServer::Request& request) {
    return test::LoopbackHttpServer::response(200, "OK", {{"X-Method", request.method}}, "pong");
  });
  test::TempDir tmp;
  Environment env = Environment::current();
  // No session bus: the secret store must fall back to memory and still answer.
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  // With these and the bus address removed, the run must print the fallback notice on stderr.
  env.unset("DISPLAY");
  env.unset("XDG_RUNTIME_DIR");
  // Each request is a compact single-line JSON object ended by a newline, so every line is one
  // message.
  const std::string input =
      json({{"id", 1}, {"cmd", "facility:fetch"},
            {"args", {{"requestId", "fetch-1"}, {"method", "GET"}, {"url", server.url("/ping")}, {"headers", json::object()}, {"body", nullptr}}}})
          .dump() + "\n" +
      json({{"id", 2}, {"cmd", "facility:open_url"}, {"args", {{"url", "javascript:alert(1)"}}}}).dump() + "\n" +
      json({{"id", 3}, {"cmd", "facility:secret_set"}, {"args", {{"key", "k"}, {"value", "v"}}}}).dump() + "\n" +
      json({{"id", 4}, {"cmd", "get_app_info"}, {"args", json::object()}}).dump() + "\n";
  auto run = test::run_velmoctl({"stdio"}, env, tmp.path(), input);
  ASSERT_EQ(run.status, 0) << run.err;

  // Answers are keyed by id, so the checks do not depend on the order in which velmoctl writes
  // them.
  std::map<int, json> answers;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    json message = json::parse(line);
    answers[message["id"].get<int>()] = message;
  }
  ASSERT_EQ(answers.size(), 4u) << run.out;
  EXPECT_EQ(answers[1]["ok"], true);
  EXPECT_EQ(answers[1]["value"]["status"], 200);
  // The server sent X-Method, and the answer lists it lower-cased.
  EXPECT_EQ(answers[1]["value"]["headers"]["x-method"], "GET");
  // The body travels base64-encoded: this is the server's "pong".
  EXPECT_EQ(answers[1]["value"]["body"], "cG9uZw==");
  // A refused open_url answers ok false with only the error text and no value.
  EXPECT_EQ(answers[2], json({{"id", 2}, {"ok", false}, {"error", "Refused to open URL"}}));
  // A successful secret_set answers ok true with a null value, even with the store running from
  // memory.
  EXPECT_EQ(answers[3], json({{"id", 3}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(answers[4]["ok"], true);
  EXPECT_NE(run.err.find(FallbackSecretStore::notice), std::string::npos) << run.err;
}

// cloud_server_from trims surrounding whitespace and falls back to the build default when the
// variable is unset, empty or only whitespace. A trailing slash inside the address is kept as
// given.
TEST(CloudServer, IsTheBuildSettingUnlessVelmoCloudServerHoldsAnAddress) {
  const std::string fallback(default_cloud_server());
  EXPECT_TRUE(fallback.starts_with("https://")) << fallback;
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, fallback},
      {"", fallback},
      {" \t\n", fallback},
      {"http://127.0.0.1:8790", "http://127.0.0.1:8790"},
      {"  http://127.0.0.1:8790/ \n", "http://127.0.0.1:8790/"},
  };
  for (const auto& [variable, address] : cases) EXPECT_EQ(cloud_server_from(variable), address) << (variable ? variable : "(unset)");
}

// answer starts a fresh velmoctl with VELMO_CLOUD_SERVER set or unset, checking that
// facility:cloud_server reports what the process read from its environment.
TEST(CloudServer, VelmoctlAnswersTheAddressItStartedWith) {
  test::TempDir tmp;
  const std::string input = json({{"id", 1}, {"cmd", "facility:cloud_server"}, {"args", json::object()}}).dump() + "\n";
  const auto answer = [&](std::optional<std::string> variable) {
    Environment env = Environment::current();
    env.unset("DBUS_SESSION_BUS_ADDRESS");
    if (variable) env.set("VELMO_CLOUD_SERVER", *variable);
    else env.unset("VELMO_CLOUD_SERVER");
    auto run = test::run_velmoctl({"stdio"}, env, tmp.path(), input);
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out);
  };
  EXPECT_EQ(answer("http://127.0.0.1:8790"), json({{"id", 1}, {"ok", true}, {"value", "http://127.0.0.1:8790"}}));
  EXPECT_EQ(answer(std::nullopt), json({{"id", 1}, {"ok", true}, {"value", std::string(default_cloud_server())}}));
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

// A process left running in the background by a shell, ended by pid when the test is done.
struct Background {
  // A pid of 0 means nothing to end. The destructor signals only positive pids and does not wait
  // for the process to exit.
  pid_t pid = 0;
  ~Background() {
    if (pid > 0) kill(pid, SIGTERM);
  }
};

// The shell puts command in the background with its output discarded and echoes $!, the background
// job's pid, as its only output. A failed run or a nonzero shell status throws, and the 30-second
// limit bounds the shell itself, not the job.
Background start_background(const std::string& command, const Environment& env) {
  auto run = run_and_capture({.program = "/bin/sh", .args = {"-c", command + " >/dev/null 2>&1 & echo $!"},
                              .environment = env},
                             std::chrono::seconds(30));
  if (!run || run->exit.status != 0) throw std::runtime_error("cannot start: " + command);
  // std::stol stops at the newline after the echoed pid.
  return {static_cast<pid_t>(std::stol(run->out))};
}

// Only a real keyring outlives a process, so a secret written by one velmoctl run and read back by
// the next proves libsecret was used and not the memory fallback.
TEST(SecretStore, LibsecretKeepsSecretsInTheSessionKeyringAcrossProcesses) {
  test::TempDir tmp;
  const auto bus_path = tmp / "bus";
  std::filesystem::create_directories(tmp / "home");
  std::filesystem::create_directories(tmp / "runtime");
  // owner_all leaves the runtime directory readable and writable only by its owner.
  std::filesystem::permissions(tmp / "runtime", std::filesystem::perms::owner_all);
  Environment env = Environment::current();
  env.set("HOME", (tmp / "home").string());
  env.set("XDG_DATA_HOME", (tmp / "home" / "data").string());
  env.set("XDG_RUNTIME_DIR", (tmp / "runtime").string());
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path.string());
  env.unset("DISPLAY");

  // A session bus of our own. Nothing calls the secret service before the unlocked keyring below owns its
  // name, so the bus never starts a locked one by activation.
  Background bus = start_background("exec dbus-daemon --session --nofork --address=unix:path=" + bus_path.string(), env);
  // Polls for the bus socket up to 200 times, 25 ms apart, about five seconds in all.
  for (int i = 0; i < 200 && !std::filesystem::exists(bus_path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(std::filesystem::exists(bus_path)) << "dbus-daemon did not start (run .ci/install-deps)";
  // The password reaches --unlock through the pipe. exec makes the job the daemon itself, so the
  // pid that Background later signals is the daemon's, not a shell's.
  Background keyring =
      start_background("printf %s test-password | exec gnome-keyring-daemon --unlock --components=secrets --foreground", env);
  bool serving = false;
  // Polls the bus's NameHasOwner for the secret service name up to 200 times, 50 ms apart, about
  // ten seconds. It reads dbus-send's printed reply for "boolean true", and a failed dbus-send
  // counts as not serving yet.
  for (int i = 0; i < 200 && !serving; ++i) {
    auto owner = run_and_capture({.program = "dbus-send",
                                  .args = {"--bus=unix:path=" + bus_path.string(), "--print-reply",
                                           "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                                  .environment = env});
    serving = owner && owner->out.find("boolean true") != std::string::npos;
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(serving) << "gnome-keyring-daemon did not take the secret service (run .ci/install-deps)";

  // Each call runs a separate velmoctl process, and the notice must be absent from its stderr, so
  // no call fell back to memory.
  const auto call = [&](const json& message) {
    auto run = test::run_velmoctl({"stdio"}, env, tmp.path(), message.dump() + "\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find(FallbackSecretStore::notice), std::string::npos) << run.err;
    return json::parse(run.out);
  };
  EXPECT_EQ(call({{"id", 1}, {"cmd", "facility:secret_get"}, {"args", {{"key", "velmoCloudToken"}}}})["value"], nullptr);
  EXPECT_EQ(call({{"id", 2}, {"cmd", "facility:secret_set"}, {"args", {{"key", "velmoCloudToken"}, {"value", "令牌-42"}}}}),
            json({{"id", 2}, {"ok", true}, {"value", nullptr}}));
  // A second process finds it: it lives in the keyring, not in memory.
  EXPECT_EQ(call({{"id", 3}, {"cmd", "facility:secret_get"}, {"args", {{"key", "velmoCloudToken"}}}})["value"], "令牌-42");
  // A key never set reads as null, not as an error.
  EXPECT_EQ(call({{"id", 4}, {"cmd", "facility:secret_get"}, {"args", {{"key", "other"}}}})["value"], nullptr);
  // The delete runs in yet another process, and the following get shows it removed the keyring
  // entry.
  EXPECT_EQ(call({{"id", 5}, {"cmd", "facility:secret_delete"}, {"args", {{"key", "velmoCloudToken"}}}})["ok"], true);
  EXPECT_EQ(call({{"id", 6}, {"cmd", "facility:secret_get"}, {"args", {{"key", "velmoCloudToken"}}}})["value"], nullptr);
}

}  // namespace
}  // namespace velmo
