// The run's files: two paths for one file are refused, and opening a file
// destroys nothing until the run starts.
#include "output_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kz::acquire {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own, with a subdirectory "d". The test's name and the
// process number keep tests that run at the same time apart, and clearing before use removes what
// an aborted run with the same number left behind.
class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            ("kzmem32-acquire-" + std::string(test->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "d");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string at(const std::string &name) const { return (root_ / name).string(); }
  void write(const std::string &name, const std::string &text) const {
    // The temporary stream closes at the end of the statement, so the text is in the file when the
    // function returns.
    std::ofstream(at(name)) << text;
  }
  std::string read(const std::string &name) const {
    std::ostringstream text;
    text << std::ifstream(at(name)).rdbuf();
    return text.str();
  }

  fs::path root_;
};

struct PathCase {
  const char *first;
  const char *second;
  bool same;
};

TEST_F(OutputFiles, TwoPathsOfOneFileAreRefused) {
  write("a", "x");
  // The target is relative to the link's own directory, not to the working directory.
  fs::create_symlink("a", root_ / "link");
  fs::create_hard_link(root_ / "a", root_ / "hard");
  fs::create_directory_symlink("d", root_ / "dlink");
  // A hard link has no path in common with "a", so comparing resolved paths would miss it. Files
  // that do not exist yet have nothing to compare but their place: "d/new" and "dlink/new" meet in
  // one directory, while "new" and "d/new" share only a name.
  const PathCase cases[] = {
      {"a", "a", true},
      {"a", "./a", true},
      {"a", "d/../a", true},
      {"a", "link", true},
      {"a", "hard", true},
      {"new", "./new", true},        // neither exists yet
      {"d/new", "dlink/new", true},  // the same place through a link
      {"a", "b", false},
      {"new", "d/new", false},
      {"a", "d/a", false},
  };
  for (const PathCase &c : cases) {
    bool refused = false;
    try {
      requireDistinctFiles(at(c.first), "--output", at(c.second), "--plot");
    } catch (const std::runtime_error &error) {
      refused = true;
      EXPECT_NE(std::string(error.what()).find("--output and --plot name the same file"),
                std::string::npos);
    }
    EXPECT_EQ(refused, c.same) << c.first << " and " << c.second;
  }
}

TEST_F(OutputFiles, OpeningKeepsTheContentUntilTheStart) {
  write("kept", "old content");
  {
    OutputFile file(at("kept"));
    EXPECT_EQ(read("kept"), "old content");
    file.discard();  // not created by the opening: left in place
  }
  EXPECT_EQ(read("kept"), "old content");
  OutputFile file(at("kept"));
  // The start has to empty the file: writing three bytes over the old text would otherwise leave
  // "new content".
  file.start();
  file.write("new", 3);
  file.close();
  EXPECT_EQ(read("kept"), "new");
  EXPECT_EQ(file.bytesWritten(), 3u);
}

TEST_F(OutputFiles, DiscardRemovesOnlyAFileTheOpeningCreated) {
  {
    OutputFile file(at("created"));
    EXPECT_TRUE(fs::exists(at("created")));
    file.discard();
  }
  // Looked at after the block, so that the object's destructor has run as well.
  EXPECT_FALSE(fs::exists(at("created")));
  {
    OutputFile file(at("started"));
    file.start();
    file.discard();  // once started, the file is the run's own
  }
  EXPECT_TRUE(fs::exists(at("started")));
}

TEST_F(OutputFiles, AFileThatCannotBeOpenedIsNamedWithTheReason) {
  // Both paths fail for a different cause, a missing parent directory and a directory in the
  // file's place, and the system's own wording must reach the message.
  const struct {
    std::string path;
    const char *reason;
  } cases[] = {{at("missing/x"), "No such file or directory"}, {at("d"), "Is a directory"}};
  for (const auto &c : cases) {
    try {
      OutputFile file(c.path);
      // Records the failure without leaving the loop, so the other path is still tried.
      ADD_FAILURE() << c.path << " was opened";
    } catch (const std::runtime_error &error) {
      EXPECT_EQ(std::string(error.what()), "cannot open " + c.path + ": " + c.reason);
    }
  }
}

}  // namespace
}  // namespace kz::acquire
