/*
 * Tests write_file_atomically inside a temporary directory. A successful write leaves only the
 * target, holding the new bytes, and sets the mode when one is given. Each failure is checked for
 * the step it names (Write or Rename), the system's error text and the temporary's path, and the
 * old file must keep its content throughout. The third argument names the temporary inside the
 * target's directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/atomic_file.h"
#include "test_support.h"

namespace velmo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Counts the entries directly inside the directory; after the writes, a count of 1 means no
// temporary was left beside the target.
size_t entries(const fs::path& directory) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

TEST(AtomicFile, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  ASSERT_TRUE(write_file_atomically(target, "first", ".tmp-1-state.json"));
  EXPECT_EQ(test::read_file(target), "first");
  // A large body and then an empty one reuse the same temporary name, which each earlier success
  // must have given up.
  ASSERT_TRUE(write_file_atomically(target, std::string(200000, 'x'), ".tmp-1-state.json"));
  EXPECT_EQ(test::read_file(target), std::string(200000, 'x'));
  ASSERT_TRUE(write_file_atomically(target, "", ".tmp-1-state.json"));
  EXPECT_EQ(test::read_file(target), "");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, SetsTheModeWhenAsked) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  test::write_file(target, "old");
  // The file starts at 0644, so reading 0600 afterwards shows the mode came from the call.
  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(write_file_atomically(target, "new", "state.json.tmp", fs::perms(0600)));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_file(target), "new");
}

TEST(AtomicFile, TheOldFileSurvivesEveryFailure) {
  TempDir dir;
  const fs::path target = dir / "entry";
  test::write_file(target, "old");

  // Write: the temporary name leads to a full device, so the bytes cannot be written.
  fs::create_symlink("/dev/full", dir / ".tmp-full");
  auto full = write_file_atomically(target, std::string(100000, 'n'), ".tmp-full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().step, AtomicStep::Write);
  EXPECT_EQ(full.error().os_text(), "No space left on device");
  EXPECT_EQ(full.error().temp_path, dir / ".tmp-full");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".tmp-full"))) << "the temporary is removed";

  // Write: the temporary name is taken by a directory, which is not ours to remove.
  fs::create_directories(dir / ".tmp-dir");
  auto taken = write_file_atomically(target, "new", ".tmp-dir");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().step, AtomicStep::Write);
  EXPECT_EQ(taken.error().os_text(), "Is a directory");
  // A failed write leaves alone whatever already sat at the temporary name.
  EXPECT_TRUE(fs::is_directory(dir / ".tmp-dir"));

  // Rename: the target is a directory that is not empty.
  fs::create_directories(dir / "busy" / "inside");
  // The bytes reach the temporary, but renaming it onto a non-empty directory fails, and the
  // temporary is then gone.
  auto rename = write_file_atomically(dir / "busy", "new", ".tmp-busy");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().step, AtomicStep::Rename);
  EXPECT_EQ(rename.error().os_text(), "Is a directory");
  EXPECT_FALSE(fs::exists(dir / ".tmp-busy"));

  // The directory itself is missing.
  auto missing = write_file_atomically(dir / "no" / "entry", "new", ".tmp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, AtomicStep::Write);
  EXPECT_EQ(missing.error().os_text(), "No such file or directory");

  // After all four failures the original bytes remain.
  EXPECT_EQ(test::read_file(target), "old");
}

}  // namespace
}  // namespace velmo
