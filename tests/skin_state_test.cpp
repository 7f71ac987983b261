/*
 * Tests the skin state store against a temporary HOME. sync_theme_state checks the theme id,
 * resolves a per-product state.json, reads and parses it, and updates the theme members and the
 * revision. It writes through a temporary file that then replaces the original, while
 * get_stored_theme and get_persistence_state each read one typed member. The tests pin exact error
 * texts, the written layout and permissions, and that every refusal or failed replacement leaves
 * the old bytes in place. The last test drives the same calls through velmoctl.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/skin_state.h"
#include "core/text.h"
#include "test_support.h"

namespace velmo {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The default product's directory; other products add a suffix to it.
constexpr const char* kCodexDir = "VelmoCodexSkinStudio";

// A temporary home directory that HOME points at for the life of the fixture.
class StateHome : public ::testing::Test {
 protected:
  // Mirrors the path the code under test should use, so expected error texts can embed it.
  fs::path state_dir(const std::string& directory = kCodexDir) const {
    return home_.path() / "Library" / "Application Support" / directory;
  }
  fs::path state_file(const std::string& directory = kCodexDir) const { return state_dir(directory) / "state.json"; }
  // The writer's temporary name beside state.json; successes and refusals must leave none behind.
  fs::path temp_file() const { return state_dir() / "state.json.tmp-velmo-gui"; }
  void write_state(const std::string& content, const std::string& directory = kCodexDir) const {
    write_file(state_file(directory), content);
  }
  json written() const { return json::parse(read_file(state_file())); }

  TempDir home_;
  // Declared after home_ because members initialise in declaration order and the path must already
  // exist.
  test::ScopedEnv env_{{{"HOME", home_.path().string()}}};
};

TEST_F(StateHome, RevisionIsCountedUpOnlyWhenAskedAndOnlyFromANonNegativeInteger) {
  struct Case {
    std::string before;
    std::optional<bool> bump;
    json revision_after;  // null: no revision member
  };
  // A bump of nullopt acts like true. When bumped, a revision that is missing or not a
  // non-negative integer (string, 7.5, -3) restarts at 1; without a bump it stays as it was. A
  // top-level null is treated as an empty object, and 2^64-2 is the largest value that can still
  // be counted up.
  const Case cases[] = {
      {R"({"revision":7})", std::nullopt, 8},
      {R"({"revision":7})", true, 8},
      {R"({"revision":7})", false, 7},
      {R"({"controlToken":"t"})", true, 1},
      {R"({"controlToken":"t"})", false, nullptr},
      {R"({"revision":"7"})", true, 1},
      {R"({"revision":"7"})", false, "7"},
      {R"({"revision":7.5})", true, 1},
      {R"({"revision":-3})", std::nullopt, 1},
      {R"({"revision":0})", true, 1},
      {R"({"revision":18446744073709551614})", true, 18446744073709551615ull},
      {"null", true, 1},
  };
  for (const auto& [before, bump, revision_after] : cases) {
    SCOPED_TRACE(before + (bump ? (*bump ? " bump" : " keep") : " null"));
    write_state(before);
    auto synced = sync_theme_state(std::nullopt, "night-sky", bump);
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_TRUE(*synced);
    const json after = written();
    // Absence is compared as JSON null so the table can expect it.
    EXPECT_EQ(after.contains("revision") ? after["revision"] : json(nullptr), revision_after);
    EXPECT_EQ(after["selectedThemeId"], "night-sky");
    EXPECT_EQ(after["lastNonNativeThemeId"], "night-sky");
  }
}

// Members stay in their order and new ones are appended. Non-ASCII keys come out as raw UTF-8, and
// empty containers stay on one line.
TEST_F(StateHome, WritesTwoSpaceJsonWithFinalLineFeedKeepingMembersInPlace) {
  write_state(R"({"controlToken":"tok-1","selectedThemeId":"old","revision":3,)"
              R"("extra":{"名字":[1,"x",{}],"e":[]},"persistenceEnabled":false})");
  fs::permissions(state_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
  ASSERT_TRUE(sync_theme_state("codex", "aurora-2", true));
  EXPECT_EQ(read_file(state_file()),
            "{\n"
            "  \"controlToken\": \"tok-1\",\n"
            "  \"selectedThemeId\": \"aurora-2\",\n"
            "  \"revision\": 4,\n"
            "  \"extra\": {\n"
            "    \"名字\": [\n"
            "      1,\n"
            "      \"x\",\n"
            "      {}\n"
            "    ],\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"persistenceEnabled\": false,\n"
            "  \"lastNonNativeThemeId\": \"aurora-2\"\n"
            "}\n");
  // The 0644 file set up above comes back as 0600.
  EXPECT_EQ(fs::status(state_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(temp_file()));

  write_state("null");
  ASSERT_TRUE(sync_theme_state(std::nullopt, "a", std::nullopt));
  // Starting from null, the two theme members come first and revision is appended after them.
  EXPECT_EQ(read_file(state_file()), "{\n  \"selectedThemeId\": \"a\",\n  \"lastNonNativeThemeId\": \"a\",\n  \"revision\": 1\n}\n");
}

TEST_F(StateHome, EachProductHasItsOwnDirectoryMatchedExactly) {
  const std::pair<std::optional<std::string>, std::string> products[] = {
      {std::nullopt, "VelmoCodexSkinStudio"},
      {"codex", "VelmoCodexSkinStudio"},
      {"doubao", "VelmoCodexSkinStudio-doubao"},
      {"workbuddy", "VelmoCodexSkinStudio-workbuddy"},
      {"trae", "VelmoCodexSkinStudio-trae"},
      {"qianwen", "VelmoCodexSkinStudio-qianwen"},
      {"deepseek", "VelmoCodexSkinStudio-deepseek"},
  };
  for (const auto& [product, directory] : products) {
    SCOPED_TRACE(product.value_or("(absent)"));
    // An absent product resolves like the default name.
    EXPECT_EQ(skin_state_path(product.value_or("codex")), state_file(directory));
    write_state(R"({"selectedThemeId":"x","persistenceEnabled":true})", directory);
    // Each product gets a distinct id, taken from the last three characters of its directory name,
    // so a write that lands in the wrong directory shows up.
    ASSERT_TRUE(sync_theme_state(product, "y-" + directory.substr(directory.size() - 3), false));
    EXPECT_EQ(get_stored_theme(product), "y-" + directory.substr(directory.size() - 3));
    // The sync leaves persistenceEnabled untouched.
    EXPECT_EQ(get_persistence_state(product), true);
  }

  // Names match exactly: a different case, surrounding spaces or the empty string all make a
  // product unknown.
  for (const std::string product : {"Codex", "", "codex ", "other"}) {
    EXPECT_EQ(skin_state_path(product), std::nullopt) << product;
    auto synced = sync_theme_state(product, "a", true);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), "Unknown product: " + product);
    EXPECT_EQ(get_stored_theme(product), std::nullopt);
  }

  test::ScopedEnv no_home({{"HOME", std::nullopt}});
  // Without HOME no path resolves, so even the default product is reported unknown.
  EXPECT_EQ(skin_state_path("codex"), std::nullopt);
  EXPECT_EQ(sync_theme_state(std::nullopt, "a", true).error(), "Unknown product: codex");
  EXPECT_EQ(get_stored_theme(std::nullopt), std::nullopt);
}

TEST_F(StateHome, WithoutAStateFileSyncFailsAndReadersAnswerNull) {
  auto synced = sync_theme_state(std::nullopt, "a", true);
  ASSERT_FALSE(synced);
  // A missing file is a read error, not an empty state.
  EXPECT_EQ(synced.error(), "Failed to read " + state_file().string() + ": " + os_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(state_dir())) << "the file is never created here";
  EXPECT_EQ(get_stored_theme(std::nullopt), std::nullopt);
  EXPECT_EQ(get_persistence_state(std::nullopt), std::nullopt);
  EXPECT_EQ(read_skin_state("codex"), std::nullopt);
}

TEST_F(StateHome, ReadersAnswerNullForAnythingButTheRightType) {
  struct Case {
    std::string content;
    json theme;
    json persistence;
  };
  // Only a string selectedThemeId and a boolean persistenceEnabled count. Wrong types, non-object
  // tops, broken or empty text and invalid UTF-8 all read as null.
  const Case cases[] = {
      {R"({"selectedThemeId":"night","persistenceEnabled":true})", "night", true},
      {R"({"persistenceEnabled":false})", nullptr, false},
      {R"({"selectedThemeId":5,"persistenceEnabled":"true"})", nullptr, nullptr},
      {R"({"selectedThemeId":null,"persistenceEnabled":1})", nullptr, nullptr},
      {R"(["selectedThemeId","night"])", nullptr, nullptr},
      {"null", nullptr, nullptr},
      {"\"night\"", nullptr, nullptr},
      {"{not json", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"{\"selectedThemeId\":\"n\xff\"}", nullptr, nullptr},
  };
  for (const auto& [content, theme, persistence] : cases) {
    SCOPED_TRACE(content);
    write_state(content);
    const auto stored = get_stored_theme(std::nullopt);
    EXPECT_EQ(stored ? json(*stored) : json(nullptr), theme);
    const auto enabled = get_persistence_state(std::nullopt);
    EXPECT_EQ(enabled ? json(*enabled) : json(nullptr), persistence);
  }
}

TEST_F(StateHome, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    std::string content;
    std::string theme_id;
    std::string error;
  };
  const std::string read_prefix = "Failed to read " + state_file().string() + ": ";
  // Refused ids include empty, uppercase, underscore, space and non-ASCII ones, and the native
  // marker. Invalid UTF-8 fails as a read that names the file path, and bad JSON fails with the
  // parser's message. The largest 64-bit revision cannot be bumped.
  const Case cases[] = {
      {R"({"revision":1})", "", "Invalid theme id: "},
      {R"({"revision":1})", "__velmo_native__", "Invalid theme id: __velmo_native__"},
      {R"({"revision":1})", "Night", "Invalid theme id: Night"},
      {R"({"revision":1})", "a_b", "Invalid theme id: a_b"},
      {R"({"revision":1})", "a b", "Invalid theme id: a b"},
      {R"({"revision":1})", "été", "Invalid theme id: été"},
      {R"([{"revision":1}])", "a", "Invalid state JSON: top level is not an object"},
      {"42", "a", "Invalid state JSON: top level is not an object"},
      {"\"text\"", "a", "Invalid state JSON: top level is not an object"},
      {"{\"revision\":1", "a",
       "Invalid state JSON: [json.exception.parse_error.101] parse error at line 1, column 14: syntax error while "
       "parsing object - unexpected end of input; expected '}'"},
      {"{\"a\":\"\xc3\x28\"}", "a", read_prefix + "stream did not contain valid UTF-8"},
      {R"({"revision":18446744073709551615})", "a",
       "Revision in state file cannot be counted up: 18446744073709551615"},
  };
  for (const auto& [content, theme_id, error] : cases) {
    SCOPED_TRACE(theme_id + " on " + content);
    write_state(content);
    auto synced = sync_theme_state(std::nullopt, theme_id, std::nullopt);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), error);
    EXPECT_EQ(read_file(state_file()), content);
    EXPECT_FALSE(fs::exists(temp_file()));
  }

  // The theme id is checked before anything is looked up or read.
  test::ScopedEnv no_home({{"HOME", std::nullopt}});
  // An unknown product and a missing HOME would also fail, so only the theme-id message proves
  // that order.
  EXPECT_EQ(sync_theme_state("Codex", "A", true).error(), "Invalid theme id: A");
}

TEST_F(StateHome, AStateFileThatIsADirectoryCannotBeRead) {
  // A directory at the file's path makes the read fail with EISDIR.
  fs::create_directories(state_file());
  EXPECT_EQ(sync_theme_state(std::nullopt, "a", true).error(),
            "Failed to read " + state_file().string() + ": " + os_error_text(EISDIR));
  EXPECT_EQ(get_stored_theme(std::nullopt), std::nullopt);
}

// Runs `work` where file permissions hold: root (as in containers) becomes "nobody" in a child process,
// after handing it `tree`. Answers what `work` returned.
std::string with_permissions_enforced(const fs::path& tree, const std::function<std::string()>& work) {
  // Without root, permission checks already apply, so work runs in this process.
  if (::geteuid() != 0) return work();
  // The whole tree goes to the unprivileged uid first, or the child could not read the state file
  // at all.
  constexpr uid_t kNobody = 65534;
  ::lchown(tree.c_str(), kNobody, kNobody);
  for (const auto& entry : fs::recursive_directory_iterator(tree)) ::lchown(entry.path().c_str(), kNobody, kNobody);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string answer = "could not drop privileges";
    // Groups and gid are dropped before the uid, because after setuid the process may no longer
    // change them.
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) answer = work();
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  // Reads until end of file, which comes once the child exits because the parent closed its own
  // write end. The answer travels by pipe because work ran in the child.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

TEST_F(StateHome, FailedReplacementKeepsTheOldFileByteForByte) {
  const std::string old = "{\n\"controlToken\":\"tok\", \"revision\": 9 }";
  const auto sync_error = [] {
    auto synced = sync_theme_state(std::nullopt, "night", true);
    return synced ? std::string("succeeded") : synced.error();
  };

  // The temporary name is taken by a directory: the temporary file cannot be written.
  write_state(old);
  fs::create_directory(temp_file());
  // Opening a directory for writing fails with EISDIR.
  EXPECT_EQ(sync_error(), "Failed to write " + temp_file().string() + ": " + os_error_text(EISDIR));
  EXPECT_EQ(read_file(state_file()), old);
  fs::remove(temp_file());

  // A directory that may not be written: no temporary file can be created.
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
  fs::permissions(state_dir(), read_only);
  // Root ignores mode bits, hence the privilege drop inside with_permissions_enforced.
  EXPECT_EQ(with_permissions_enforced(home_.path(), sync_error),
            "Failed to write " + temp_file().string() + ": " + os_error_text(EACCES));
  EXPECT_EQ(read_file(state_file()), old);

  // A temporary file left writable in that directory is written, but cannot take the state file's place.
  fs::permissions(state_dir(), fs::perms::owner_all);
  write_file(temp_file(), "left over");
  fs::permissions(state_dir(), read_only);
  EXPECT_EQ(with_permissions_enforced(home_.path(), sync_error),
            "Failed to replace " + state_file().string() + ": " + os_error_text(EACCES));
  EXPECT_EQ(read_file(state_file()), old);
  // After the failed rename, the rewritten temporary file stays behind, now 0600.
  EXPECT_EQ(fs::status(temp_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(state_dir(), fs::perms::owner_all);
}

TEST_F(StateHome, VelmoctlTreatsNullProductAsAbsent) {
  write_state(R"({"controlToken":"tok","revision":2,"persistenceEnabled":true})");
  Environment env = Environment::current();
  env.set("HOME", home_.path().string());
  const auto invoke = [&](const std::string& command, const std::string& args) {
    return test::run_velmoctl({"invoke", command, args}, env, home_.path());
  };

  // JSON null for product and for bumpRevision counts as absent: the default product is used and
  // the revision is bumped, so it goes from 2 to 3.
  auto run = invoke("sync_theme_state", R"({"product":null,"themeId":"dusk","bumpRevision":null})");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "true\n");
  EXPECT_EQ(written()["revision"], 3);
  for (const std::string args : {"{}", R"({"product":null})", R"({"product":"codex"})"}) {
    EXPECT_EQ(invoke("get_stored_theme", args).out, "\"dusk\"\n") << args;
    EXPECT_EQ(invoke("get_persistence_state", args).out, "true\n") << args;
  }
  // No state file exists for another product, so its answer is null.
  EXPECT_EQ(invoke("get_stored_theme", R"({"product":"doubao"})").out, "null\n");

  run = invoke("sync_theme_state", R"({"themeId":"Dusk"})");
  // A refusal exits with status 1 and prints the message plus a line feed on stderr.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Invalid theme id: Dusk\n");
}

}  // namespace
}  // namespace velmo
