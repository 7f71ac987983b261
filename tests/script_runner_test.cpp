/*
 * Tests the two script runners: the streamed one, run_script_streaming, which sends each stdout
 * line as a "script-output" event, and the captured one, run_powershell_script, which returns the
 * output once the script ends. They also cover velmoctl, which drives the streamed runner through
 * its invoke and stdio modes. Each test gets a fresh temporary root holding the fixture engine,
 * and scripts are written under root/scripts with the waitfor helper prepended. The cases check
 * answers and error texts, event order and timing, arguments, working directory, environment and
 * stdin, name validation and start failures. Others check how each runner shares the state lock
 * with engine calls.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/engine_runner.h"
#include "core/script_runner.h"
#include "fixture_engine.h"
#include "test_support.h"

namespace velmo {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Waits for a file to appear, for at most 30 s, so a runner that blocks the other side fails instead of
// hanging the test.
constexpr const char* kWaitFor =
    "waitfor() { local i; for i in {1..3000}; do [[ -e $1 ]] && return 0; sleep 0.01; done;"
    " print -u2 \"gave up waiting for $1\"; exit 9 }\n";

// Joins with "\n" and appends `end` only when there is at least one line, so {"a","b"} with "\n"
// gives "a\nb\n" while {} gives "". The captured runner's answer keeps the script's final newline
// and the streamed one drops it, so the two call this with different `end` values.
std::string join(const std::vector<std::string>& lines, const std::string& end = "") {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return lines.empty() ? joined : joined + end;
}

// The members below are initialized in order, tmp, then root, then state, before the constructor
// body writes the fixture engine into root.
class ScriptRunner : public ::testing::Test {
 protected:
  ScriptRunner() { test::write_fixture_engine(root); }

  // Every script goes under root/scripts and starts with kWaitFor, so any body can call waitfor.
  void write_script(const std::string& name, const std::string& body) {
    test::write_file(root / "scripts" / name, std::string(kWaitFor) + body);
  }

  // The runner's answer together with each event payload, in the order the callbacks delivered
  // them.
  struct Streamed {
    Result<std::string> answer;
    std::vector<std::string> events;
  };

  // Runs a streamed script, recording its events; `on_event` sees each one as it arrives.
  Streamed stream(const std::string& script, const std::vector<std::string>& args = {},
                  const std::optional<EnvVars>& env_vars = std::nullopt,
                  std::function<void(const std::string&)> on_event = nullptr) {
    // Result needs a starting value; the runner's answer below always replaces it.
    Streamed run{fail("not run"), {}};
    // Guards the event list in case the runner calls the sink from a thread other than this one.
    std::mutex mutex;
    // The sink expects every event to be "script-output" carrying a JSON string payload.
    Context context{state, [&](std::string_view event, const json& payload) {
                      EXPECT_EQ(event, "script-output");
                      std::lock_guard lock(mutex);
                      run.events.push_back(payload.get<std::string>());
                      if (on_event) on_event(run.events.back());
                    }};
    run.answer = run_script_streaming(context, script, args, env_vars);
    return run;
  }

  TempDir tmp;
  fs::path root = tmp / "root";
  AppState state{test::fixture_paths(root)};
};

// Standard input of this process replaced by a pipe holding `text`, for the life of the object.
class StdinFromText {
 public:
  // The whole text is written before anything reads the pipe, so it must fit in the pipe's buffer
  // or the write blocks. Closing the write end lets a reader see end of file right after the text.
  explicit StdinFromText(const std::string& text) : saved_(::dup(STDIN_FILENO)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  // Puts back the descriptor saved at construction, so stdin returns to normal when the object
  // goes out of scope.
  ~StdinFromText() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  // A duplicate of the original standard input, kept open until the destructor restores it.
  int saved_;
};

// A CR LF pair ends a line but a lone CR does not ("x\ry\r" stays one line). Stderr alone with
// exit 0 gives an empty answer. A nonzero exit yields "Script exited with code N:" followed by the
// stdout lines and then a "--- stderr ---" section only when stderr has text. In that section a
// trailing CR is dropped and a line that is not UTF-8 is left out (e1 and e2 survive, the \xff
// line does not). A script killed by a signal reports code -1.
TEST_F(ScriptRunner, StreamsLinesAndAnswersTheDocumentedTexts) {
  struct Case {
    std::string body;
    std::string data;  // bytes the script may print with `cat data.bin`
    std::vector<std::string> events;
    Result<std::string> answer;
  };
  // The long lines are 10000, 8191 and 8192 bytes. In the last case the three-byte 主 begins at
  // byte 8191, so it spans byte 8192 and must come through whole.
  const std::string long_a(10000, 'A'), b8191(8191, 'B'), c8192(8192, 'C'), x8191(8191, 'x');
  const Case cases[] = {
      {"print -n 'a\\r\\nb'", "", {"a", "b"}, "a\nb"},
      {"print a; print; print ''; print b", "", {"a", "", "", "b"}, "a\n\n\nb"},
      {"print -n 'x\\ry\\r'", "", {"x\ry\r"}, "x\ry\r"},
      {"print -u2 only-errors; exit 0", "", {}, ""},
      {"exit 2", "", {}, fail("Script exited with code 2:")},
      {"print ok; exit 5", "", {"ok"}, fail("Script exited with code 5:\nok")},
      {"print -u2 e1; exit 4", "", {}, fail("Script exited with code 4:\n--- stderr ---\ne1")},
      {"print out1; print out2; print -u2 err1; print -u2 -n 'err2\\r\\n'; exit 3", "", {"out1", "out2"},
       fail("Script exited with code 3:\nout1\nout2\n--- stderr ---\nerr1\nerr2")},
      {"print -u2 e1; print -u2 $'\\xff'; print -u2 e2; exit 1", "", {}, fail("Script exited with code 1:\n--- stderr ---\ne1\ne2")},
      {"print before; kill -KILL $$", "", {"before"}, fail("Script exited with code -1:\nbefore")},
      // Reading stops at the first line that is not UTF-8; the lines before it stay in the answer.
      {"cat data.bin", "one\n\xff\xfe\ntwo\n", {"one"}, "one"},
      // ...and the closed pipe ends a script that keeps writing (were it drained instead, this one exits 5).
      {"print one; print $'\\xff'; for i in {1..200000}; do print more || exit 7; done; exit 5", "", {"one"},
       fail("Script exited with code -1:\none")},
      {"cat data.bin", long_a + "\r\n" + b8191 + "\r\n" + c8192 + "\n\r\ntail", {long_a, b8191, c8192, "", "tail"},
       long_a + "\n" + b8191 + "\n" + c8192 + "\n\ntail"},
      {"cat data.bin", x8191 + "主\n", {x8191 + "主"}, x8191 + "主"},
  };
  // Each case overwrites the same script and data file before it runs.
  for (const auto& c : cases) {
    write_script("case.command", c.body + "\n");
    test::write_file(root / "data.bin", c.data);
    auto run = stream("case.command");
    EXPECT_EQ(run.answer, c.answer) << c.body;
    EXPECT_EQ(run.events, c.events) << c.body;
  }
}

// If events were only delivered after the script ended, "first" would never reach the callback
// while the script waited. The script would then give up after 30 s, exit 9, and the test would
// fail instead of hanging.
TEST_F(ScriptRunner, EventsArriveWhileTheScriptRuns) {
  // The script cannot go past its first line until the test has seen that line as an event.
  const fs::path seen = tmp / "seen-first";
  write_script("live.command", "print first; waitfor \"$1\"; print second; print third\n");
  auto run = stream("live.command", {seen.string()}, std::nullopt, [&](const std::string& line) {
    // Creating the file is what lets the script go past its waitfor.
    if (line == "first") test::write_file(seen, "");
  });
  EXPECT_EQ(run.answer, "first\nsecond\nthird");
  EXPECT_EQ(run.events, (std::vector<std::string>{"first", "second", "third"}));
}

// $0 is the script's full path, the arguments arrive verbatim ("$HOME" stays literal and the empty
// one is kept), and the working directory is root. Only the streamed runner sets VELMO_NO_PAUSE=1
// when the caller gives none. An empty EnvVars leaves the inherited environment alone, and given
// values override both the inherited value and the runner's default.
TEST_F(ScriptRunner, BothRunnersPassArgumentsDirectoryAndEnvironment) {
  write_script("env.command",
               "print -r -- \"0=$0\"\n"
               "print -r -- \"argc=$#\"\n"
               "for a in \"$@\"; do print -r -- \"[$a]\"; done\n"
               "print -r -- \"pwd=$(pwd -P)\"\n"
               "print -r -- \"no_pause=${VELMO_NO_PAUSE-unset}\"\n"
               "print -r -- \"mark=${VELMO_TEST_MARK-unset}\"\n"
               "print -r -- \"extra=${VELMO_EXTRA-unset}\"\n");
  // A nullopt value unsets the variable for the test's lifetime, so the script sees "unset" unless
  // a runner or the case supplies it.
  ScopedEnv env({{"VELMO_NO_PAUSE", std::nullopt}, {"VELMO_TEST_MARK", "inherited"}, {"VELMO_EXTRA", std::nullopt}});
  const std::string head = "0=" + (root / "scripts" / "env.command").string();
  const std::string pwd = "pwd=" + root.string();
  struct Case {
    std::vector<std::string> args;
    std::optional<EnvVars> env_vars;
    std::vector<std::string> streamed, captured;  // the lines each runner's script prints
  };
  const Case cases[] = {
      {{}, std::nullopt,
       {head, "argc=0", pwd, "no_pause=1", "mark=inherited", "extra=unset"},
       {head, "argc=0", pwd, "no_pause=unset", "mark=inherited", "extra=unset"}},
      {{"two words", "it's \"quoted\"", "", "$HOME", "主题"}, EnvVars{},
       {head, "argc=5", "[two words]", "[it's \"quoted\"]", "[]", "[$HOME]", "[主题]", pwd, "no_pause=1",
        "mark=inherited", "extra=unset"},
       {head, "argc=5", "[two words]", "[it's \"quoted\"]", "[]", "[$HOME]", "[主题]", pwd, "no_pause=unset",
        "mark=inherited", "extra=unset"}},
      {{"--port", "9222"}, EnvVars{{"VELMO_NO_PAUSE", "0"}, {"VELMO_TEST_MARK", "page"}, {"VELMO_EXTRA", "a b"}},
       {head, "argc=2", "[--port]", "[9222]", pwd, "no_pause=0", "mark=page", "extra=a b"},
       {head, "argc=2", "[--port]", "[9222]", pwd, "no_pause=0", "mark=page", "extra=a b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream("env.command", c.args, c.env_vars).answer, join(c.streamed));
    EXPECT_EQ(run_powershell_script(state, "env.command", c.args, c.env_vars), join(c.captured, "\n"));
  }
}

// The streamed runner's script reads the caller's stdin. The captured runner's script gets an
// immediate end of file, so read fails and the else branch prints an empty line.
TEST_F(ScriptRunner, StreamedScriptsShareTheCallersStdinOthersGetItClosed) {
  write_script("stdin.command", "if read -r line; then print -r -- \"got:$line\"; else print -r -- \"eof:$line\"; fi\n");
  {
    StdinFromText input("from the caller\n");
    EXPECT_EQ(stream("stdin.command").answer, "got:from the caller");
  }
  {
    StdinFromText input("from the caller\n");
    EXPECT_EQ(run_powershell_script(state, "stdin.command", {}, std::nullopt), "eof:\n");
  }
}

// On success the captured runner returns stdout byte for byte, CRs included, and ignores stderr.
// Bytes that are not UTF-8 become U+FFFD (EF BF BD). On failure the text is "Script failed (exit
// N):\n" + stdout + "\n" + stderr, e.g. "out\n" + "\n" + "err\n".
TEST_F(ScriptRunner, CapturedRunAnswersOutputUnchanged) {
  struct Case {
    std::string body;
    Result<std::string> answer;
  };
  const Case cases[] = {
      {"print -n 'a\\r\\nb\\n'; print -u2 ignored", "a\r\nb\n"},
      {"exit 0", ""},
      {"print -n $'ok\\xff'", "ok\xEF\xBF\xBD"},
      {"print out; print -u2 err; exit 4", fail("Script failed (exit 4):\nout\n\nerr\n")},
      {"print -n $'\\xfe'; print -u2 -n $'\\xc3'; exit 1", fail("Script failed (exit 1):\n\xEF\xBF\xBD\n\xEF\xBF\xBD")},
      {"exit 2", fail("Script failed (exit 2):\n\n")},
      {"print -n partial; kill -KILL $$", fail("Script failed (exit -1):\npartial\n")},
  };
  for (const auto& c : cases) {
    write_script("case.ps1", c.body + "\n");
    EXPECT_EQ(run_powershell_script(state, "case.ps1", {}, std::nullopt), c.answer) << c.body;
  }
}

// The decoy scripts sit at root, tmp and scripts/sub, so any name that resolved outside
// root/scripts would find one. The escaped file stays absent and no event appears only if every
// name is rejected before anything runs.
TEST_F(ScriptRunner, RefusesNamesThatAreNotPlainFileNames) {
  const fs::path escaped = tmp / "escaped";
  const std::string evil = "print evil; : > " + escaped.string() + "\n";
  test::write_file(root / "evil.command", evil);
  test::write_file(tmp / "evil.command", evil);
  test::write_file(root / "scripts" / "sub" / "evil.command", evil);
  const std::string names[] = {"",
                               ".",
                               "..",
                               "../evil.command",
                               "../../evil.command",
                               (tmp / "evil.command").string(),
                               "sub/evil.command",
                               "sub\\evil.command",
                               "./evil.command"};
  for (const auto& name : names) {
    const auto expected = fail("Invalid script name: " + name);
    auto run = stream(name);
    EXPECT_EQ(run.answer, expected);
    EXPECT_TRUE(run.events.empty());
    EXPECT_EQ(run_powershell_script(state, name, {}, std::nullopt), expected);
    EXPECT_FALSE(fs::exists(escaped)) << name;
  }
  // ".." inside a name and spaces are allowed; only the forms above are refused.
  write_script("a..b .command", "print fine\n");
  EXPECT_EQ(stream("a..b .command").answer, "fine");
  EXPECT_EQ(run_powershell_script(state, "a..b .command", {}, std::nullopt), "fine\n");
}

// A missing script reaches the shell, which exits 127 and names the path on stderr. The captured
// text shows an empty stdout and then "\n\n".
TEST_F(ScriptRunner, MissingScriptsRootsAndUnpassableTextsFailWithTheShellsOrTheOsText) {
  const std::string missing = (root / "scripts" / "missing.command").string();
  auto streamed = stream("missing.command");
  ASSERT_FALSE(streamed.answer.has_value());
  EXPECT_THAT(streamed.answer.error(), StartsWith("Script exited with code 127:\n--- stderr ---\n"));
  EXPECT_THAT(streamed.answer.error(), HasSubstr(missing));
  auto captured = run_powershell_script(state, "missing.command", {}, std::nullopt);
  ASSERT_FALSE(captured.has_value());
  EXPECT_THAT(captured.error(), StartsWith("Script failed (exit 127):\n\n"));
  EXPECT_THAT(captured.error(), HasSubstr(missing));

  // The length argument keeps the NUL; building from the literal alone would stop at it.
  const std::string cut("a\0b", 3);
  write_script("fine.command", "print fine\n");
  // A NUL in an argument or an environment value makes the start fail with "Invalid argument". The
  // streamed runner calls that a failure to spawn and the captured one a failure to execute.
  for (const auto& [args, env_vars] : {std::pair{std::vector<std::string>{cut}, EnvVars{}},
                                       std::pair{std::vector<std::string>{}, EnvVars{{"VELMO_X", cut}}}}) {
    Context context{state, [](std::string_view, const json&) {}};
    EXPECT_EQ(run_script_streaming(context, "fine.command", args, env_vars),
              fail("Failed to spawn /bin/zsh: Invalid argument"));
    EXPECT_EQ(run_powershell_script(state, "fine.command", args, env_vars),
              fail("Failed to execute /bin/zsh: Invalid argument"));
  }

  // With the root absent, the start itself fails with the OS's not-found text rather than the
  // shell's 127.
  AppState no_root(test::fixture_paths(tmp / "no-such-root"));
  Context context{no_root, [](std::string_view, const json&) {}};
  EXPECT_EQ(run_script_streaming(context, "apply.command", {}, std::nullopt),
            fail("Failed to spawn /bin/zsh: No such file or directory"));
  EXPECT_EQ(run_powershell_script(no_root, "apply.command", {}, std::nullopt),
            fail("Failed to execute /bin/zsh: No such file or directory"));
}

// If the streamed runner held the state lock for the whole run, run_cli would wait for the script
// to end. The script in turn would wait for engine_done until waitfor gave up.
TEST_F(ScriptRunner, EngineRunsWhileAStreamedScriptRuns) {
  // Each side waits for the other: the script for a file the engine writes, the test for the script.
  const fs::path started = tmp / "script-started", engine_done = tmp / "engine-done";
  write_script("long.command", ": > \"$1\"; print waiting; waitfor \"$2\"; print done\n");
  // std::async runs the stream on another thread; get() waits for it and returns its record.
  auto script = std::async(std::launch::async, [&] { return stream("long.command", {started.string(), engine_done.string()}); });
  // Polls for up to 30 s, the same limit as waitfor, until the script has started.
  for (int i = 0; i < 3000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(run_cli(state, "act", {"touch", engine_done.string(), "out", "engine-ok"}, std::nullopt), "engine-ok");
  auto run = script.get();
  EXPECT_EQ(run.answer, "waiting\ndone");
  EXPECT_EQ(run.events, (std::vector<std::string>{"waiting", "done"}));
}

// The other thread asks for the lock only once the script has started. If the runner let the lock
// go before the script ended, the half-second sleep would leave finished missing at that point.
TEST_F(ScriptRunner, CapturedRunHoldsTheLockUntilTheScriptHasEnded) {
  const fs::path started = tmp / "started", finished = tmp / "finished";
  write_script("slow.ps1", ": > \"$1\"; sleep 0.5; : > \"$2\"\n");
  std::atomic<bool> ended_before_lock{false};
  std::thread other([&] {
    for (int i = 0; i < 3000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto guard = state.lock();
    ended_before_lock = fs::exists(finished);
  });
  EXPECT_EQ(run_powershell_script(state, "slow.ps1", {started.string(), finished.string()}, std::nullopt), "");
  other.join();
  EXPECT_TRUE(ended_before_lock) << "another holder got the lock while the script still ran";
}

// velmoctl as the page's stand-in: the same command table, executors and event sink as the app.
class ScriptRunnerThroughVelmoctl : public ScriptRunner {
 protected:
  // Copies the current environment and points velmoctl at the fixture root and the test's node
  // program.
  ScriptRunnerThroughVelmoctl() : env(Environment::current()) {
    env.set("VELMO_ROOT", root.string());
    env.set("VELMO_NODE_PATH", test::node_program());
  }
  Environment env;
};

// Events go to velmoctl's stderr as JSON lines and the final answer to stdout. The script's own
// stderr line must not show up among them.
TEST_F(ScriptRunnerThroughVelmoctl, InvokePrintsEventsAsTheScriptWritesThem) {
  const fs::path seen = tmp / "seen-first";
  write_script("live.command", "print 第一行; print -u2 not-an-event; waitfor \"$1\"; print second\n");
  const json args = {{"script", "live.command"}, {"extraArgs", {seen.string()}}, {"envVars", nullptr}};
  auto started = start_process({.program = VELMOCTL_PATH,
                                .args = {"invoke", "--events", "run_script_streaming", args.dump()},
                                .working_directory = tmp.path().string(),
                                .environment = env});
  ASSERT_TRUE(started.has_value()) << started.error();

  // Read velmoctl's error stream as it comes; the script waits until the first event line has been read.
  std::vector<std::string> err_lines;
  // Holds bytes after the last newline until the rest of that line arrives.
  std::string pending;
  char buffer[4096];
  for (;;) {
    auto n = started->err.read(buffer);
    ASSERT_TRUE(n.has_value()) << n.error();
    if (*n == 0) break;
    pending.append(buffer, *n);
    // Peels complete lines off the front of pending; a partial line stays for the next read.
    for (size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
      err_lines.push_back(pending.substr(0, lf));
      // Creating the file only after the first event line has been read proves velmoctl printed it
      // while the script was still waiting.
      if (err_lines.size() == 1) test::write_file(seen, "");
    }
  }
  // Stdout is read only after stderr closes; it holds the answer as one JSON string followed by a
  // newline.
  std::string out;
  for (;;) {
    auto n = started->out.read(buffer);
    ASSERT_TRUE(n.has_value()) << n.error();
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  EXPECT_EQ(started->process.wait(), 0);
  // Every event line must have ended with a newline.
  EXPECT_EQ(pending, "");
  EXPECT_EQ(err_lines, (std::vector<std::string>{R"({"event":"script-output","payload":"第一行"})",
                                                 R"({"event":"script-output","payload":"second"})"}));
  EXPECT_EQ(out, "\"第一行\\nsecond\"\n");
}

TEST_F(ScriptRunnerThroughVelmoctl, StdioRunsAnEngineCommandWhileAStreamedScriptRuns) {
  const fs::path started = tmp / "script-started", engine_done = tmp / "engine-done";
  write_script("long.command", ": > \"$1\"; print waiting; waitfor \"$2\"; print done\n");
  const json script_call = {{"id", 1},
                            {"cmd", "run_script_streaming"},
                            {"args", {{"script", "long.command"}, {"extraArgs", {started.string(), engine_done.string()}}}}};
  const json engine_call = {
      {"id", 2}, {"cmd", "run_cli"}, {"args", {{"command", "act"}, {"args", {"touch", engine_done.string(), "out", "engine-ok"}}}}};
  // The engine call is written only once the script runs, and the script ends only once the engine has run.
  // Sent together, the engine run could take the state lock first and hold it, as it must, while the script
  // waited for that lock to start.
  const std::string feeder = std::string(kWaitFor) + "print -r -- \"$1\"; waitfor \"$2\"; print -r -- \"$3\"";
  // In sh -c, $0 is velmoctl and $1 to $3 are the script call, the started path and the engine
  // call. The feeder writes the script call, waits for the script to start, then writes the engine
  // call, and its output becomes velmoctl's stdin in stdio mode.
  const std::string command =
      "zsh -c '" + feeder + "' feeder \"$1\" \"$2\" \"$3\" | exec \"$0\" stdio";
  // The 60 s limit exceeds the two 30 s waits, so a stuck run ends in a failure rather than a
  // hang.
  auto run = run_and_capture({.program = "/bin/sh",
                              .args = {"-c", command, VELMOCTL_PATH, script_call.dump(), started.string(), engine_call.dump()},
                              .working_directory = tmp.path().string(),
                              .environment = env},
                             std::chrono::seconds(60));
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_EQ(run->exit.status, 0) << run->err;

  std::vector<json> messages;
  std::istringstream lines(run->out);
  // Each stdout line is one JSON message, either an event or an answer tagged with its request id.
  for (std::string line; std::getline(lines, line);) messages.push_back(json::parse(line));
  // Both runs finishing at all shows they overlapped; only the script's own order is fixed, since the engine's
  // answer and the script's last line race once the engine has written its file.
  const json waiting = json::parse(R"({"event":"script-output","payload":"waiting"})");
  const json done = json::parse(R"({"event":"script-output","payload":"done"})");
  const json script_answer = json::parse(R"({"id":1,"ok":true,"value":"waiting\ndone"})");
  const json engine_answer = json::parse(R"({"id":2,"ok":true,"value":"engine-ok"})");
  // A message that is absent gets position messages.size(), which is 4 once the size check passes.
  // So each "less than 4" proves presence, and the order checks fail if either side is missing.
  const auto position = [&](const json& message) { return std::ranges::find(messages, message) - messages.begin(); };
  ASSERT_EQ(messages.size(), 4u) << run->out;
  EXPECT_LT(position(waiting), position(done)) << run->out;
  EXPECT_LT(position(done), position(script_answer)) << run->out;
  EXPECT_LT(position(script_answer), 4) << run->out;
  EXPECT_LT(position(engine_answer), 4) << run->out;
}

}  // namespace
}  // namespace velmo
