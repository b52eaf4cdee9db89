/*
 * Runs the process-wide file service against a real temporary folder, new for each test and
 * removed afterwards. Files are prepared and inspected with the standard library and raw POSIX
 * calls, which take no flock, so content can be checked while a service handle is open. Between
 * them the tests cover reading and writing, exclusive opens, error codes, refusal of anything but
 * regular files, and replacement under an open reader.
 */
#include "files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "win32/last_error.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so tmpl holds the real folder name from here
    // on.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::wstring Path(const char* name) const { return win32::Widen((dir_ / name).string()); }
  // Reads by name past the service, so an open handle does not get in the way. A missing file
  // gives an empty string, the same as an empty one.
  std::string Contents(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  files::FileApi* api() { return files::Current(); }
  fs::path dir_;
};

TEST_F(FilesTest, CreateWriteReadBackAndSize) {
  HANDLE file = api()->CreateAlways(Path("a.txt").c_str());
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(api()->Write(file, "hello ", 6, &written));
  ASSERT_TRUE(api()->Write(file, "world", 5, &written));
  EXPECT_EQ(written, 5u);
  ASSERT_TRUE(api()->Flush(file));
  std::uint64_t size = 0;
  ASSERT_TRUE(api()->GetSize(file, &size));
  // The second write continues after the first: 6 + 5 = 11 bytes.
  EXPECT_EQ(size, 11u);
  char buffer[32];
  DWORD read = 0;
  // Asks for 32 bytes from offset 6, but 5 are left, so the read succeeds with a short count.
  ASSERT_TRUE(api()->ReadAt(file, 6, buffer, sizeof buffer, &read));
  EXPECT_EQ(std::string(buffer, read), "world");
  // Offset 11 equals the size: the end of the file is a success with 0 bytes, not an error.
  ASSERT_TRUE(api()->ReadAt(file, 11, buffer, sizeof buffer, &read));
  EXPECT_EQ(read, 0u);
  ASSERT_TRUE(api()->Close(file));
  EXPECT_EQ(Contents("a.txt"), "hello world");

  // Created anew: the old content is gone.
  file = api()->CreateAlways(Path("a.txt").c_str());
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(api()->Close(file));
  EXPECT_EQ(Contents("a.txt"), "");
}

TEST_F(FilesTest, NoSharingWhileOpenAndTheFileIsNotEmptied) {
  HANDLE writer = api()->CreateAlways(Path("b.txt").c_str());
  DWORD written;
  ASSERT_TRUE(api()->Write(writer, "keep", 4, &written));
  ASSERT_TRUE(api()->Close(writer));

  HANDLE reader = api()->OpenForReading(Path("b.txt").c_str());
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // flock belongs to the open file, not to the process, so a second open conflicts even within
  // this one.
  EXPECT_EQ(api()->OpenForReading(Path("b.txt").c_str()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(win32::GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(api()->CreateAlways(Path("b.txt").c_str()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(win32::GetLastError(), ERROR_SHARING_VIOLATION);
  // The refused CreateAlways must stop before it truncates; emptying the file first would lose
  // "keep" here.
  EXPECT_EQ(Contents("b.txt"), "keep");
  ASSERT_TRUE(api()->Close(reader));
  // Closing the first reader released its lock, so the same open now succeeds.
  reader = api()->OpenForReading(Path("b.txt").c_str());
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  api()->Close(reader);
}

TEST_F(FilesTest, ErrorsCarryWindowsCodes) {
  EXPECT_EQ(api()->OpenForReading(Path("missing").c_str()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(win32::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(api()->Delete(Path("missing").c_str()));
  EXPECT_EQ(win32::GetLastError(), ERROR_FILE_NOT_FOUND);
  int bogus = 0;
  std::uint64_t size;
  // The address of a local variable is not in the table of open handles, so it is refused without
  // being read as a handle.
  EXPECT_FALSE(api()->GetSize(&bogus, &size));
  EXPECT_EQ(win32::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(api()->Close(INVALID_HANDLE_VALUE));
  EXPECT_EQ(win32::GetLastError(), ERROR_INVALID_HANDLE);
  // The folder is missing, not just the file, so the code is the path one, unlike the two lookups
  // above.
  EXPECT_FALSE(api()->FlushFolderOf(Path("no-folder/file").c_str()));
  EXPECT_EQ(win32::GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A FIFO (with or without a writer), a folder or a device at the path is no
// file: refused at once with 5, and nothing is read from a FIFO. A link to a
// regular file still opens.
TEST_F(FilesTest, OnlyRegularFilesOpenAndNothingWaitsForAFifo) {
  using namespace std::chrono_literals;
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir_ / "folder");
  // Opens follow links and the kind check sees the target, so this link stands for a character
  // device without having to create one.
  fs::create_symlink("/dev/zero", dir_ / "device");
  std::ofstream(dir_ / "regular") << "text";
  fs::create_symlink(dir_ / "regular", dir_ / "link");

  int fifo_writer = -1;
  struct Case {
    const char* name;
    bool open_a_writer_first;
  } cases[] = {{"fifo", false}, {"fifo", true}, {"folder", false}, {"device", false}};
  // Four cases, each opened both ways, make eight refused opens.
  for (const Case& c : cases) {
    if (c.open_a_writer_first) {
      // A non-blocking open for writing fails while a FIFO has no reader, so a reader is opened
      // first. It can close after the write: the byte stays in the FIFO as long as the writer
      // remains open.
      int reader = ::open((dir_ / c.name).c_str(), O_RDONLY | O_NONBLOCK);
      fifo_writer = ::open((dir_ / c.name).c_str(), O_WRONLY | O_NONBLOCK);
      ASSERT_GE(fifo_writer, 0);
      ASSERT_EQ(::write(fifo_writer, "x", 1), 1);
      ::close(reader);
    }
    const std::wstring path = Path(c.name);
    for (bool create : {false, true}) {
      // Runs on another thread so that a blocked open shows up as a time-out instead of hanging
      // the test. The last error is fetched in the same task, right after the call it belongs to.
      auto opened = std::async(std::launch::async, [&] {
        HANDLE file = create ? api()->CreateAlways(path.c_str()) : api()->OpenForReading(path.c_str());
        return std::make_pair(file, win32::GetLastError());
      });
      if (opened.wait_for(10s) != std::future_status::ready) {
        // Frees an open stuck waiting for a writer, so that the test can end.
        int unblock = ::open((dir_ / c.name).c_str(), O_WRONLY | O_NONBLOCK);
        // The task refers to locals of this loop, so it has to finish before the round ends.
        opened.wait();
        ::close(unblock);
        ADD_FAILURE() << c.name << ": the open waited for the FIFO's other end";
      }
      auto [file, error] = opened.get();
      EXPECT_EQ(file, INVALID_HANDLE_VALUE) << c.name << (create ? " created" : " opened");
      // An unexpected handle is closed, as its lock would change the outcome of the next open.
      if (file != INVALID_HANDLE_VALUE) api()->Close(file);
      EXPECT_EQ(error, ERROR_ACCESS_DENIED) << c.name << (create ? " created" : " opened");
    }
  }
  char byte;
  int reader = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  // The byte written before the refused opens must still be there, which shows that they consumed
  // nothing.
  EXPECT_EQ(::read(reader, &byte, 1), 1) << "the writer's byte was taken";
  ::close(reader);
  ::close(fifo_writer);

  HANDLE link = api()->OpenForReading(Path("link").c_str());
  ASSERT_NE(link, INVALID_HANDLE_VALUE);
  std::uint64_t size = 0;
  EXPECT_TRUE(api()->GetSize(link, &size));
  // The size is that of the link's target, the 4 bytes of "text", not of the link itself.
  EXPECT_EQ(size, 4u);
  api()->Close(link);
}

// Replacing changes which file the name leads to. The open handle stays on the old file, so the
// name gives "new" while the handle still reads "old".
TEST_F(FilesTest, ReplaceSwapsInTheNewFileWhileAReaderKeepsTheOld) {
  std::ofstream(dir_ / "target") << "old";
  std::ofstream(dir_ / "incoming") << "new";
  HANDLE reader = api()->OpenForReading(Path("target").c_str());
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(api()->Replace(Path("incoming").c_str(), Path("target").c_str()));
  EXPECT_TRUE(api()->FlushFolderOf(Path("target").c_str()));
  EXPECT_FALSE(fs::exists(dir_ / "incoming"));
  EXPECT_EQ(Contents("target"), "new");
  char buffer[8];
  DWORD read;
  ASSERT_TRUE(api()->ReadAt(reader, 0, buffer, sizeof buffer, &read));
  EXPECT_EQ(std::string(buffer, read), "old");
  api()->Close(reader);
}

}  // namespace
