/*
 * Tests how the engine's resource root and the node program are found. Directory checks and node
 * helpers are called directly. The root search order is checked end to end by running velmoctl's
 * get_app_info in a chosen environment and working directory and parsing its JSON answer.
 * clean_env removes the variables those searches read. FakePrograms writes small shell scripts,
 * found as which or named by SHELL, whose output and exit status each case scripts.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/discovery.h"
#include "test_support.h"

namespace velmo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Both files must exist as files for a directory to count as an engine; their contents do not
// matter.
void make_engine(const fs::path& dir) {
  write_file(dir / "package.json", "{}");
  write_file(dir / "src" / "cli.mjs", "");
}

// The built binary runs through the shared helper. A copy at another path runs through
// run_and_capture instead, so it starts from its own location, which the bundle search depends on.
json app_info(const Environment& env, const fs::path& cwd, const std::string& velmoctl = VELMOCTL_PATH) {
  test::VelmoctlRun run;
  if (velmoctl == VELMOCTL_PATH) {
    run = test::run_velmoctl({"invoke", "get_app_info"}, env, cwd);
  } else {
    auto r = run_and_capture({.program = velmoctl, .args = {"invoke", "get_app_info"}, .working_directory = cwd.string(),
                              .environment = env});
    run = {r->exit.status, r->out, r->err};
  }
  EXPECT_EQ(run.status, 0) << run.err;
  return json::parse(run.out);
}

// An environment without any of the variables the searches read, so the machine's own never leak in.
Environment clean_env() {
  Environment env = Environment::current();
  for (const char* name : {"VELMO_ROOT", "VELMO_NODE_PATH", "HOME", "USERPROFILE", "SHELL"}) env.unset(name);
  return env;
}

TEST(EngineDir, NeedsBothRegularFiles) {
  TempDir tmp;
  make_engine(tmp / "full");
  write_file(tmp / "no-cli" / "package.json", "{}");
  // A directory named package.json must not count, while the symlinked pair does, so the check
  // follows links but requires regular files.
  fs::create_directories(tmp / "dir-package" / "package.json");
  write_file(tmp / "dir-package" / "src" / "cli.mjs", "");
  fs::create_directories(tmp / "linked" / "src");
  fs::create_symlink(tmp / "full" / "package.json", tmp / "linked" / "package.json");
  fs::create_symlink(tmp / "full" / "src" / "cli.mjs", tmp / "linked" / "src" / "cli.mjs");

  EXPECT_TRUE(is_engine_dir(tmp / "full"));
  EXPECT_TRUE(is_engine_dir(tmp / "linked"));
  EXPECT_FALSE(is_engine_dir(tmp / "no-cli"));
  EXPECT_FALSE(is_engine_dir(tmp / "dir-package"));
  EXPECT_FALSE(is_engine_dir(tmp / "missing"));
}

TEST(WalkUp, FindsTheNearestDirectoryWithAPackageFile) {
  TempDir tmp;
  write_file(tmp / "a" / "package.json", "{}");
  fs::create_directories(tmp / "a" / "b" / "c");
  fs::create_directories(tmp / "x" / "package.json");  // a directory of that name does not count
  fs::create_directories(tmp / "x" / "y");

  EXPECT_EQ(walk_up_for_package_json(tmp / "a" / "b" / "c"), (tmp / "a").string());
  EXPECT_EQ(walk_up_for_package_json(tmp / "a"), (tmp / "a").string());
  // The empty answer is only checked when no package.json lies above the temp directory, since the
  // walk would otherwise find it.
  if (!fs::exists("/package.json") && !fs::exists(tmp.path().parent_path() / "package.json")) {
    EXPECT_EQ(walk_up_for_package_json(tmp / "x" / "y"), std::nullopt);
  }
}

TEST(ResourceRoot, VariableWinsUncheckedEvenWhenEmpty) {
  TempDir tmp;
  // VELMO_ROOT is taken as given without any existence check. Even an empty value wins, which
  // leaves cliPath as the relative "src/cli.mjs".
  for (const std::string root : {"/does/not/exist", ""}) {
    Environment env = clean_env();
    env.set("VELMO_ROOT", root);
    const json info = app_info(env, tmp.path());
    EXPECT_EQ(info["root"], root);
    EXPECT_EQ(info["cliPath"], (fs::path(root) / "src" / "cli.mjs").string());
  }
}

TEST(ResourceRoot, AnswerHasItsFourMembersInOrder) {
  TempDir tmp;
  Environment env = clean_env();
  env.set("VELMO_ROOT", (tmp / "root").string());
  env.set("VELMO_NODE_PATH", tmp.path().string());  // only existence counts: a directory is accepted
  const json info = app_info(env, tmp.path());
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  // Member order is part of the answer, so the keys are compared as an ordered list.
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "nodePath", "cliPath", "platform"}));
  EXPECT_EQ(info["nodePath"], tmp.path().string());
  // The expected platform is "linux", so this test assumes a Linux host.
  EXPECT_EQ(info["platform"], "linux");
}

TEST(ResourceRoot, WorkingDirectoryBelowAPackageFile) {
  TempDir tmp;
  write_file(tmp / "project" / "package.json", "{}");  // no src/cli.mjs: still the root
  fs::create_directories(tmp / "project" / "deep" / "er");
  // A package.json found by walking up from the working directory is enough on its own, unlike the
  // bundle candidates, which need a full engine.
  EXPECT_EQ(app_info(clean_env(), tmp / "project" / "deep" / "er")["root"], (tmp / "project").string());
}

// The executable is copied into a fake install so the bundle candidates around it can be arranged.
TEST(ResourceRoot, BundleCandidatesInOrderThenHomeThenWorkingDirectory) {
  struct Case {
    std::string name;
    std::vector<std::string> engines;  // relative to the install directory "app"
    std::string expected;              // relative to the temp dir; "<cwd>" for the working directory
  };
  // Each case keeps only the candidates from its position onwards, so the expected root is always
  // the first present one in search order. With none present, the home engine is used, and without
  // that, the working directory. The last two cases differ only in whether the home engine exists.
  const Case cases[] = {
      {"bundle resources first", {"Resources/engine", "MacOS/engine", "MacOS/resources/engine", "MacOS/_up_/engine"},
       "app/Resources/engine"},
      {"beside the executable", {"MacOS/engine", "MacOS/resources/engine", "MacOS/_up_/engine"}, "app/MacOS/engine"},
      {"resources below it", {"MacOS/resources/engine", "MacOS/_up_/engine"}, "app/MacOS/resources/engine"},
      {"_up_ last", {"MacOS/_up_/engine"}, "app/MacOS/_up_/engine"},
      {"home fallback", {}, "home/.codex/velmo-codex-skin-studio"},
      {"working directory", {}, "<cwd>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directories(tmp / "app" / "MacOS");
    fs::copy_file(VELMOCTL_PATH, tmp / "app" / "MacOS" / "velmoctl");
    // The copy is made owner-executable so it can be run from its new place.
    fs::permissions(tmp / "app" / "MacOS" / "velmoctl", fs::perms::owner_all);
    for (const auto& e : c.engines) make_engine(tmp / "app" / e);
    // A half engine (no cli.mjs) is not enough for these steps.
    write_file(tmp / "app" / "MacOS" / "engine-half" / "package.json", "{}");
    Environment env = clean_env();
    if (c.name == "home fallback") {
      make_engine(tmp / "home" / ".codex" / "velmo-codex-skin-studio");
      env.set("USERPROFILE", (tmp / "home").string());  // used when HOME is unset
    }
    fs::create_directories(tmp / "cwd");
    const json info = app_info(env, tmp / "cwd", (tmp / "app" / "MacOS" / "velmoctl").string());
    const fs::path expected = c.expected == "<cwd>" ? tmp / "cwd" : tmp / c.expected;
    EXPECT_EQ(info["root"], expected.string());
  }
}

TEST(NodeVersionKey, ParsesTheVersionDirectoryAboveBin) {
  // The version comes from the directory two levels above the program. Leading "v" and "+" signs
  // are skipped. A part with a sign or trailing text after its digits, an empty part, or a value
  // above 32 bits counts as 0. Only three parts are kept. A path without a directory above bin
  // gives 0.0.0.
  const std::pair<std::string, VersionKey> cases[] = {
      {"/n/v20.11.1/bin/node", {20, 11, 1}},
      {"/n/v21/bin/node", {21, 0, 0}},
      {"/n/v20.11.1-rc.1/bin/node", {20, 11, 0}},
      {"/n/system/bin/node", {0, 0, 0}},
      {"/n/vvv1.2.3/bin/node", {1, 2, 3}},
      {"/n/+1.+2.3.9/bin/node", {1, 2, 3}},
      {"/n/1.-2.+/bin/node", {1, 0, 0}},
      {"/n/4294967295.4294967296.7/bin/node", {4294967295u, 0, 7}},
      {"/n/v1..3/bin/node", {1, 0, 3}},
      {"node", {0, 0, 0}},
      {"bin/node", {0, 0, 0}},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(node_version_key(path), key) << path;
}

TEST(NodeSearch, NvmPicksTheHighestVersionAsNumbers) {
  TempDir home;
  const fs::path versions = home / ".nvm" / "versions" / "node";
  for (const char* v : {"v18.20.4", "v20.9.0", "v20.10.0"}) write_file(versions / v / "bin" / "node", "", true);
  fs::create_directories(versions / "v99.0.0" / "bin" / "node");  // a directory, not a program
  fs::create_directories(versions / "v98.0.0");                     // no program at all
  // Versions compare as numbers: v20.10.0 wins over v20.9.0, which would sort higher as text. v99
  // and v98 lose because neither has a bin/node file.
  EXPECT_EQ(newest_nvm_node(home.path()), (versions / "v20.10.0" / "bin" / "node").string());
}

TEST(NodeSearch, NvmNamesThatAreNotVersionsKeepListingOrder) {
  TempDir home;
  const fs::path versions = home / ".nvm" / "versions" / "node";
  for (const char* v : {"system", "lts-latest", "default"}) write_file(versions / v / "bin" / "node", "", true);
  std::string last_listed;
  for (const auto& entry : fs::directory_iterator(versions)) last_listed = (entry.path() / "bin" / "node").string();
  // Non-version names all key to 0.0.0, and the last listed one wins the tie. Directory order is
  // set by the filesystem, so the test reads that order rather than fixing one.
  EXPECT_EQ(newest_nvm_node(home.path()), last_listed);
  EXPECT_EQ(newest_nvm_node(home / "nowhere"), std::nullopt);
}

class FakePrograms : public ::testing::Test {
 protected:
  void fake(const std::string& name, const std::string& body) {
    write_file(tmp / "bin" / name, "#!/bin/sh\n" + body + "\n", true);
  }
  TempDir tmp;
};

TEST_F(FakePrograms, WhichUsesTheFirstLineOfAnExistingPath) {
  write_file(tmp / "node", "", true);
  const std::string node = (tmp / "node").string();
  // Only the first line of which's output is used, trimmed of spaces and CR, and it must exist. A
  // non-zero exit or invalid UTF-8 gives nothing.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"printf '" + node + "\\n/second/line\\n'", node},
      {"printf '  " + node + "\\r\\n'", node},
      {"printf '/no/such/node\\n" + node + "\\n'", std::nullopt},
      {"echo " + node + "; exit 1", std::nullopt},
      {"printf '" + node + "\\377\\n'", std::nullopt},  // not UTF-8
  };
  for (const auto& [body, expected] : cases) {
    fake("which", body);
    // The fake bin comes first on PATH so its which is found; /usr/bin and /bin keep printf and
    // sleep available to the scripts.
    test::ScopedEnv env({{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(node_from_which(), expected) << body;
  }
}

TEST_F(FakePrograms, LoginShellMustPrintOnlyThePath) {
  write_file(tmp / "node", "", true);
  const std::string node = (tmp / "node").string();
  // The first script prints only when called with -lc and "command -v node". Any extra output
  // line, a non-zero exit or empty output gives nothing.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"[ \"$1\" = -lc ] && [ \"$2\" = 'command -v node' ] && echo '  " + node + "  '", node},
      {"echo 'Welcome back!'; echo " + node, std::nullopt},
      {"echo " + node + "; exit 3", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    fake("shell", body);
    test::ScopedEnv env({{"SHELL", (tmp / "bin" / "shell").string()}});
    EXPECT_EQ(node_from_login_shell(), expected) << body;
  }
}

TEST_F(FakePrograms, HungProgramsAreEndedAfterAFewSeconds) {
  fake("which", "sleep 60");
  // The shell leaves a background sleep that outlives its foreground one, so ending the step must
  // not depend on every child going away.
  fake("shell", "sleep 60 & sleep 60");
  test::ScopedEnv env({{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"}, {"SHELL", (tmp / "bin" / "shell").string()}});
  for (auto* step : {&node_from_which, &node_from_login_shell}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(step(), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - start;
    // At least about three seconds, yet well short of the scripts' 60-second sleeps.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::seconds(20));
  }
}

TEST_F(FakePrograms, StartIsNotHeldUpByAHungWhich) {
  fake("which", "sleep 60");
  Environment env = clean_env();
  env.set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
  env.set("VELMO_ROOT", tmp.path().string());
  const auto start = std::chrono::steady_clock::now();
  const json info = app_info(env, tmp.path());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Even with which hung, get_app_info answers within the bound and still reports some node path
  // as a string.
  EXPECT_TRUE(info["nodePath"].is_string());
}

TEST_F(FakePrograms, VelmoctlReportsTheNodeThatWhichFound) {
  write_file(tmp / "node", "", true);
  fake("which", "printf '" + (tmp / "node").string() + "\\n/usr/bin/node\\n'");
  Environment env = clean_env();
  env.set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
  env.set("VELMO_NODE_PATH", (tmp / "missing-node").string());  // does not exist: the next step decides
  EXPECT_EQ(app_info(env, tmp.path())["nodePath"], (tmp / "node").string());
}

}  // namespace
}  // namespace velmo
