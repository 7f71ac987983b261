/*
 * Tests the file transfer helpers: extension normalisation, writing base64 uploads into new
 * owner-only files in the temporary directory, and picking a free upload name without following
 * existing links. It also covers the temporary directory lookup, reading a file as base64 below
 * the root or by absolute path, and the same commands through velmoctl invoke. In velmoctl, a
 * result is printed as JSON on stdout, while a failure prints its message on stderr with status 1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/base64.h"
#include "core/file_transfer.h"
#include "test_support.h"

namespace velmo {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Leading dots are stripped and the rest is fully Unicode lower-cased, with trailing spaces and
// slashes kept. An empty extension becomes "bin", while one made only of dots becomes empty.
TEST(UploadExtension, Normalised) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "bin"},        {"png", "png"},   {"PNG", "png"},          {".PNG", "png"},    {"..WebP", "webp"}, {"...", ""},
      {".", ""},          {"Tar.GZ", "tar.gz"}, {"JPG ", "jpg "},    {"a/B", "a/b"},
      {"ÄÖ", "äö"},       {"İ", "i\xCC\x87"},  // full lower-casing: dotted capital I becomes i + combining dot
      {"ΣΑΣ", "σας"},     {"图片", "图片"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(normalize_upload_extension(given), expected) << given;
}

class UploadTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // TMPDIR points at the fixture's directory, so uploads land where the test can inspect them.
  ScopedEnv env{{{"TMPDIR", tmp.path().string()}}};
};

TEST_F(UploadTest, WritesANewOwnerOnlyFileInTheTemporaryDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"aGVsbG8=", "hello"}, {"", ""}, {" \n\t ", ""}, {"\nAAEC/w==\n", std::string("\x00\x01\x02\xff", 4)}};
  for (const auto& [data, bytes] : cases) {
    auto path = write_temp_file_base64(data, "PNG");
    ASSERT_TRUE(path) << path.error();
    const fs::path file(*path);
    EXPECT_EQ(file.parent_path(), tmp.path());
    const std::string name = file.filename().string();
    ASSERT_TRUE(name.starts_with("velmo_upload_") && name.ends_with(".png")) << name;
    // 13 is the length of "velmo_upload_" and 4 that of ".png", leaving only the number between
    // them.
    const std::string digits = name.substr(13, name.size() - 13 - 4);
    EXPECT_TRUE(!digits.empty() && std::ranges::all_of(digits, ::isdigit)) << name;
    EXPECT_EQ(test::read_file(file), bytes);
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Only the permission bits are compared: the file must be 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

// "..." normalises to empty, so the name ends in a single dot, and the dot before the extension is
// never doubled.
TEST_F(UploadTest, NameEndsWithTheNormalisedExtension) {
  for (const auto& [extension, ending] : std::vector<std::pair<std::string, std::string>>{
           {"", ".bin"}, {"..WebP", ".webp"}, {"...", "."}, {"JSON", ".json"}}) {
    auto path = write_temp_file_base64("QQ==", extension);
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(path->ends_with(ending)) << *path;
    EXPECT_FALSE(path->ends_with("." + ending)) << *path;
  }
}

// Each failure, including a write into the missing directory named by the "sub/x" extension, must
// leave the directory empty, with no partial file.
TEST_F(UploadTest, FailuresWriteNothing) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"abc", "png", "Invalid base64 length"},
      {"ab$=", "png", "Invalid base64 character"},
      {"QQ==QQ==", "png", "Invalid base64 padding"},
      {"QQ==", "sub/x", "Failed to write temp file: No such file or directory"},
  };
  for (const auto& [data, extension, text] : cases) {
    auto path = write_temp_file_base64(data, extension);
    ASSERT_FALSE(path) << data;
    EXPECT_EQ(path.error(), text);
  }
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});
}

TEST_F(UploadTest, NamesThatAreTakenAreSkippedAndNeverFollowed) {
  // 5 is a link to another file, 6 an existing file, 7 a link to nowhere: the upload becomes 8, and none
  // of them (nor what the links point at) changes.
  test::write_file(tmp / "victim", "precious");
  fs::create_symlink(tmp / "victim", tmp / "velmo_upload_5.png");
  test::write_file(tmp / "velmo_upload_6.png", "someone else's");
  fs::create_symlink(tmp / "planted", tmp / "velmo_upload_7.png");

  // Numbering starts at 5 and counts upward past each taken name.
  auto path = create_upload_file(tmp.path(), "new bytes", "png", 5);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, tmp / "velmo_upload_8.png");
  EXPECT_EQ(test::read_file(*path), "new bytes");
  EXPECT_EQ(test::read_file(tmp / "victim"), "precious");
  EXPECT_EQ(test::read_file(tmp / "velmo_upload_6.png"), "someone else's");
  // The dangling link was not followed, so its target was never created.
  EXPECT_FALSE(fs::exists(tmp / "planted"));
  EXPECT_TRUE(fs::is_symlink(tmp / "velmo_upload_5.png"));

  // Numbers beyond 64 bits are written out in full.
  auto big = create_upload_file(tmp.path(), "", "bin", static_cast<unsigned __int128>(1) << 64);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->filename(), "velmo_upload_18446744073709551616.bin");
}

// TMPDIR is used as given. When it is unset, /tmp is expected, a check skipped on Apple platforms.
TEST(TempDirectory, TmpdirElseTmp) {
  {
    ScopedEnv env({{"TMPDIR", std::string("/some/where")}});
    EXPECT_EQ(system_temp_directory(), fs::path("/some/where"));
  }
#ifndef __APPLE__
  ScopedEnv env({{"TMPDIR", std::nullopt}});
  EXPECT_EQ(system_temp_directory(), fs::path("/tmp"));
#endif
}

// A relative path is resolved under the AppPaths root, and an absolute one is used as it stands.
// An empty file reads as an empty string. Errors name the full resolved path and the system's
// error text.
TEST(ReadFileBase64, ReadsBelowTheRootOrTheAbsolutePath) {
  TempDir root;
  TempDir elsewhere;
  AppState state{AppPaths{root.path().string(), "node", ""}};
  test::write_file(root / "themes" / "a.json", "{\"id\":1}");
  test::write_file(elsewhere / "b.bin", std::string("\x00\xff", 2));
  test::write_file(root / "empty", "");
  fs::create_directories(root / "folder");

  const std::pair<std::string, std::string> good[] = {
      {"themes/a.json", base64_encode("{\"id\":1}")},
      {(elsewhere / "b.bin").string(), "AP8="},
      {"empty", ""},
  };
  for (const auto& [path, text] : good) EXPECT_EQ(read_file_base64(state, path).value_or("<error>"), text) << path;

  const std::string r = root.path().string();
  const std::pair<std::string, std::string> bad[] = {
      {"missing.bin", "Failed to read " + r + "/missing.bin: No such file or directory"},
      {"folder", "Failed to read " + r + "/folder: Is a directory"},
      {"/nowhere/x", "Failed to read /nowhere/x: No such file or directory"},
  };
  for (const auto& [path, text] : bad) {
    auto answer = read_file_base64(state, path);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), text);
  }
}

// Each velmoctl invoke takes its arguments as a JSON string and prints the JSON result with a
// newline. The upload's "Txt" becomes ".txt", the preview cache round-trips under its key, and the
// write answers null.
TEST(FileCommands, RunThroughVelmoctl) {
  TempDir tmp;
  Environment env = Environment::current();
  env.set("VELMO_ROOT", (tmp / "root").string());
  env.set("TMPDIR", (tmp / "uploads").string());
  env.set("HOME", (tmp / "home").string());
  fs::create_directories(tmp / "uploads");
  fs::create_directories(tmp / "root");

  auto upload = test::run_velmoctl({"invoke", "write_temp_file_base64", R"({"data":"aGk=","extension":"Txt"})"}, env, tmp.path());
  ASSERT_EQ(upload.status, 0) << upload.err;
  const std::string path = json::parse(upload.out).get<std::string>();
  EXPECT_TRUE(path.starts_with((tmp / "uploads" / "velmo_upload_").string()) && path.ends_with(".txt")) << path;

  auto read = test::run_velmoctl({"invoke", "read_file_base64", json{{"path", path}}.dump()}, env, tmp.path());
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "\"aGk=\"\n");

  auto store = test::run_velmoctl({"invoke", "write_cloud_preview_cache", R"({"key":"k.webp","data":"aGk="})"}, env, tmp.path());
  EXPECT_EQ(store.status, 0) << store.err;
  EXPECT_EQ(store.out, "null\n");
  auto load = test::run_velmoctl({"invoke", "read_cloud_preview_cache", R"({"key":"k.webp"})"}, env, tmp.path());
  EXPECT_EQ(load.out, "\"aGk=\"\n") << load.err;

  auto preview = test::run_velmoctl({"invoke", "read_theme_preview", R"({"path":"no.png"})"}, env, tmp.path());
  EXPECT_EQ(preview.status, 1);
  // read_theme_preview resolves its path under VELMO_ROOT, and its error names the resolved path.
  EXPECT_EQ(preview.err, "Failed to open " + (tmp / "root" / "no.png").string() + ": No such file or directory\n");
}

}  // namespace
}  // namespace velmo
