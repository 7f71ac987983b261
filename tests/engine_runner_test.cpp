/*
 * Tests run_cli, which runs the engine's cli.mjs under the configured node program from the
 * resource root. It answers with stdout on success and an error text otherwise. The fixture writes
 * a test engine into root. Its "report" command returns what it saw (argv, cwd, stdin, selected
 * variables) as JSON, and its "act" command performs a list of steps such as writing output,
 * exiting, killing itself, sleeping and touching files. All tests share one AppState built from
 * the fixture paths, and its lock is checked around engine runs.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "core/engine_runner.h"
#include "fixture_engine.h"
#include "test_support.h"

namespace velmo {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

class EngineRunner : public ::testing::Test {
 protected:
  // Members are built in declaration order, tmp then root then state, so the engine is written
  // into an existing root before any test body runs.
  EngineRunner() { test::write_fixture_engine(root); }
  json report(const std::vector<std::string>& args, const std::optional<std::string>& product = std::nullopt) {
    auto answer = run_cli(state, "report", args, product);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    // A failed run is recorded as a test failure but still returns empty JSON, so the caller's
    // checks run and fail instead of throwing.
    return answer ? json::parse(*answer) : json();
  }
  TempDir tmp;
  fs::path root = tmp / "root";
  AppState state{test::fixture_paths(root)};
};

TEST_F(EngineRunner, PassesEveryArgumentWholeFromTheResourceRootWithStdinClosed) {
  // The third case holds spaces, quotes, an empty string, shell metacharacters, a backslash and
  // non-ASCII text; each must arrive unchanged as one argument.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--app", "doubao", "--port", "9229"},
      {"two words", "it's \"quoted\"", "", " padded ", "$HOME", "`id`", "a\\b", "主题 ✓", "--theme=x;y"},
  };
  for (const auto& args : cases) {
    const json seen = report(args);
    // The engine's argv starts at the script path, followed by the command and then the arguments.
    std::vector<std::string> expected = {(root / "src" / "cli.mjs").string(), "report"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(seen["argv"], json(expected));
    EXPECT_EQ(seen["cwd"], root.string());
    EXPECT_EQ(seen["stdinIsNull"], true);
  }
}

TEST_F(EngineRunner, ProductSetsTheHostVariableOnlyWhenGiven) {
  struct Case {
    std::optional<std::string> inherited, product;
    json expected;
  };
  // A given product, even an empty one, overrides the inherited VELMO_SKIN_APP. Without one, the
  // inherited value passes through, or stays unset and reads as null. VELMO_TEST_MARK shows that
  // the rest of the environment is inherited.
  const Case cases[] = {
      {"doubao", std::nullopt, "doubao"},
      {std::nullopt, std::nullopt, nullptr},
      {"doubao", "trae", "trae"},
      {std::nullopt, "qianwen", "qianwen"},
      {"doubao", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"VELMO_SKIN_APP", c.inherited}, {"VELMO_TEST_MARK", "inherited"}});
    const json seen = report({}, c.product);
    EXPECT_EQ(seen["skinApp"], c.expected) << c.inherited.value_or("(unset)") << " / " << c.product.value_or("(none)");
    EXPECT_EQ(seen["mark"], "inherited");
  }
}

TEST_F(EngineRunner, AnswersStdoutOnSuccessAndBothStreamsOnFailure) {
  struct Case {
    std::vector<std::string> acts;
    Result<std::string> expected;
  };
  // On exit 0, stdout comes back untouched and stderr is dropped. Otherwise both streams appear
  // with the exit code, and a death by signal reports -1. Invalid UTF-8 bytes in either stream
  // become EF BF BD.
  const Case cases[] = {
      {{"out", R"({"ok":true})", "err", "a warning", "exit", "0"}, R"({"ok":true})"},
      {{"out", "  {}\n\n", "exit", "0"}, "  {}\n\n"},
      {{"exit", "0"}, ""},
      {{"err", "boom", "exit", "1"}, fail("CLI command failed (exit 1):\nstdout: \nstderr: boom")},
      {{"out", "partial\n", "err", "bad\n", "exit", "3"}, fail("CLI command failed (exit 3):\nstdout: partial\n\nstderr: bad\n")},
      {{"out", "half", "err", "dying", "kill", "SIGKILL"}, fail("CLI command failed (exit -1):\nstdout: half\nstderr: dying")},
      {{"out", "before", "kill", "SIGTERM"}, fail("CLI command failed (exit -1):\nstdout: before\nstderr: ")},
      {{"outhex", "61ff62e4b8", "errhex", "c3", "exit", "0"}, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {{"outhex", "ff", "errhex", "fe0a", "exit", "2"},
       fail("CLI command failed (exit 2):\nstdout: \xEF\xBF\xBD\nstderr: \xEF\xBF\xBD\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_cli(state, "act", c.acts, std::nullopt), c.expected) << json(c.acts).dump();
  }
}

TEST_F(EngineRunner, KeepsLargeOutputWholeWhateverStreamFillsFirst) {
  // A megabyte on the error stream before any standard output: a reader that waited for one stream's end
  // before reading the other would leave the engine blocked on a full pipe.
  auto answer = run_cli(state, "act", {"errmany", "1000000", "outmany", "3000000", "exit", "0"}, std::nullopt);
  ASSERT_TRUE(answer.has_value()) << answer.error().substr(0, 200);
  EXPECT_EQ(*answer, std::string(3000000, 'x'));
}

TEST_F(EngineRunner, FailsToStartWithTheFixedNodeWord) {
  TempDir empty_path;
  test::write_file(tmp / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::string node;
    fs::path root;
    std::optional<std::string> path_variable;
    std::string expected;
  };
  // Every start failure names "node", whatever the program path. A missing root also fails at
  // start with ENOENT.
  const Case cases[] = {
      {"node", root, empty_path.path().string(), "Failed to execute node: No such file or directory"},
      {(tmp / "no" / "node").string(), root, std::nullopt, "Failed to execute node: No such file or directory"},
      {test::node_program(), tmp / "missing-root", std::nullopt, "Failed to execute node: No such file or directory"},
      {(tmp / "not-executable").string(), root, std::nullopt, "Failed to execute node: Permission denied"},
  };
  for (const auto& c : cases) {
    std::optional<ScopedEnv> path;
    // PATH is replaced only in the case that sets it, so a bare "node" finds nothing there.
    if (c.path_variable) path.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{{"PATH", c.path_variable}});
    AppState other({c.root.string(), c.node, (c.root / "src" / "cli.mjs").string()});
    EXPECT_EQ(run_cli(other, "report", {}, "codex"), fail(c.expected)) << c.node;
  }
}

TEST_F(EngineRunner, RefusesTextsWithANulByteInsteadOfCuttingThem) {
  // Twelve bytes with a NUL in the middle; as argument, command or product, the text is refused
  // with EINVAL.
  const std::string cut("--theme\0../x", 12);
  EXPECT_EQ(run_cli(state, "report", {"ok", cut}, std::nullopt), fail("Failed to execute node: Invalid argument"));
  EXPECT_EQ(run_cli(state, cut, {}, std::nullopt), fail("Failed to execute node: Invalid argument"));
  EXPECT_EQ(run_cli(state, "report", {}, cut), fail("Failed to execute node: Invalid argument"));
}

TEST_F(EngineRunner, HoldsTheLockUntilTheEngineHasEnded) {
  const fs::path started = tmp / "started", finished = tmp / "finished";
  std::atomic<bool> ended_before_lock{false};
  std::thread other([&] {
    // Waits up to 3000 × 10 ms for the engine to start, then asks for the lock while the engine is
    // still running.
    for (int i = 0; i < 3000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto guard = state.lock();
    ended_before_lock = fs::exists(finished);
  });
  auto answer = run_cli(state, "act", {"touch", started.string(), "sleep", "500", "touch", finished.string()}, std::nullopt);
  other.join();
  EXPECT_EQ(answer, "");
  // The engine sleeps 500 ms between the two touches, so a lock taken before the run ended would
  // see no finished file.
  EXPECT_TRUE(ended_before_lock) << "another holder got the lock while the engine still ran";
}

TEST_F(EngineRunner, EndsAnEngineThatOutlivesItsLimit) {
  const fs::path pid_file = tmp / "engine.pid";
  // A one-second limit, against an engine that would sleep for two minutes.
  auto answer = run_cli(state, "act", {"pidfile", pid_file.string(), "out", "working", "sleep", "120000"}, std::nullopt,
                        std::chrono::seconds(1));
  EXPECT_EQ(answer, fail("CLI command timed out after 1 s"));
  const pid_t pid = std::stoi(test::read_file(pid_file));
  // Signal 0 only tests whether the process exists; ESRCH shows that the engine was ended and
  // waited for.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The lock is free again after a timeout. The default limit is 300 s.
  EXPECT_TRUE(state.lock().has_value());
  EXPECT_EQ(kCliTimeLimit, std::chrono::seconds(300));
}

TEST_F(EngineRunner, RunsThroughTheCommandTable) {
  Environment env = Environment::current();
  env.set("VELMO_ROOT", root.string());
  env.set("VELMO_NODE_PATH", test::node_program());
  env.set("VELMO_SKIN_APP", "inherited");
  auto run = test::run_velmoctl({"invoke", "run_cli", R"({"command":"report","args":["a b"],"product":null})"}, env,
                                tmp.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // velmoctl prints the engine's output as a JSON string, so it is parsed twice.
  const json seen = json::parse(json::parse(run.out).get<std::string>());
  EXPECT_EQ(seen["argv"], json({(root / "src" / "cli.mjs").string(), "report", "a b"}));
  // A null product leaves the inherited variable unchanged.
  EXPECT_EQ(seen["skinApp"], "inherited");

  run = test::run_velmoctl({"invoke", "run_cli", R"({"command":"act","args":["err","no","exit","5"],"product":"doubao"})"},
                           env, tmp.path());
  EXPECT_EQ(run.status, 1);
  // The failure text goes to stderr with a newline, and velmoctl exits with 1 whatever the
  // engine's own code.
  EXPECT_EQ(run.err, "CLI command failed (exit 5):\nstdout: \nstderr: no\n");
}

}  // namespace
}  // namespace velmo
