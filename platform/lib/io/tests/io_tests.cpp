/*
 * Exercises the I/O calls through their public handles, on real files in a temporary directory and
 * on pipe and device names that cannot be opened. The tests check return values together with the
 * last error, then read the files back with standard streams, so that a mistake in the layer
 * cannot hide itself. They cover creation modes, chunked copying, file positions with overlapped
 * offsets, and the routing of names.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "plat/io.h"
#include "plat/testing/temp_machine.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so every test gets its own TempNet and files
// named "f" do not carry over.
class Io : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (dir_.net() / name).string(); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next call. Existing contents are replaced.
  void put(const char* name, const std::string& text) const { std::ofstream(dir_.net() / name) << text; }
  std::string get(const char* name) const {
    std::ifstream in(dir_.net() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testkit::TempNet dir_{"LOCAL1"};
};

// Runs each creation value against a missing and an existing file. The contents left behind tell
// opening from truncating: "old" means untouched, an empty string means created or emptied.
TEST_F(Io, CreateFileDispositions) {
  struct Case {
    DWORD creation;
    bool exists;
    DWORD error;       // last error after the call (0 or 183 on success)
    bool opened;
    std::string left;  // the file's contents afterwards ("-" when there is none)
  } cases[] = {
      {CREATE_NEW, false, 0, true, ""},
      {CREATE_NEW, true, ERROR_FILE_EXISTS, false, "old"},
      {CREATE_ALWAYS, false, 0, true, ""},
      {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, true, ""},
      {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, false, "-"},
      {OPEN_EXISTING, true, 0, true, "old"},
      {OPEN_ALWAYS, false, 0, true, ""},
      {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, true, "old"},
      {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, false, "-"},
      {TRUNCATE_EXISTING, true, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "creation " << c.creation << (c.exists ? " existing" : " missing"));
    fs::remove(dir_.net() / "f");
    if (c.exists) put("f", "old");
    // A leftover value that no case expects, which proves that CreateFile itself sets the last
    // error, also to 0 on success.
    SetLastError(12345);
    HANDLE h = CreateFile(path("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.creation,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opened);
    EXPECT_EQ(GetLastError(), c.error);
    CloseHandle(h);
    EXPECT_EQ(fs::exists(dir_.net() / "f") ? get("f") : "-", c.left);
  }
  // The directory itself is missing here, which must give a different error from a missing file in
  // an existing directory.
  EXPECT_EQ(CreateFile(path("nodir/f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(CreateFile(dir_.net().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Io, CopyAFileInChunks) {
  std::string content(10000, '\0');
  // A varying pattern, so that lost or shifted bytes show up in the final comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  put("src.bin", content);
  HANDLE in = CreateFile(path("src.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFile(path("dst.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(in, nullptr), 10000u);
  // Smaller than the file on purpose: 10000 bytes arrive as 4096, 4096 and 1808, and a fourth read
  // of 0 bytes ends the loop.
  char buf[4096];
  DWORD got = 0, put_n = 0;
  while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) ASSERT_TRUE(WriteFile(out, buf, got, &put_n, nullptr));
  EXPECT_TRUE(ReadFile(in, buf, sizeof buf, &got, nullptr));  // at the end: TRUE with 0 bytes
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(WriteFile(in, buf, 1, &put_n, nullptr));  // opened for reading only
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(FlushFileBuffers(out));
  CloseHandle(in);
  CloseHandle(out);
  EXPECT_EQ(get("dst.bin"), content);
}

TEST_F(Io, FilePositionAndOverlappedOffsets) {
  put("f", "0123456789");
  HANDLE h = CreateFile(path("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Three back from the end of 10 bytes is 7, so the 8-byte read below gets only "789" and leaves
  // the position at 10.
  EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 7u);
  char buf[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "789");
  // 10 - 20 would be negative, so the move is refused.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);

  OVERLAPPED at{};
  at.Offset = 2;
  ASSERT_TRUE(ReadFile(h, buf, 3, &got, &at));
  EXPECT_EQ(std::string(buf, got), "234");
  // Completed inside the call: the result is there at once, even when asked to wait.
  DWORD transferred = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &at, &transferred, TRUE));
  EXPECT_EQ(transferred, 3u);
  at.Offset = 4;
  // Overwrites "45", giving "0123xy6789", and leaves the position at 4 + 2 = 6.
  ASSERT_TRUE(WriteFile(h, "xy", 2, &got, &at));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 6u);  // the position follows the transfer
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  // Cuts at position 6, which drops the trailing "6789".
  EXPECT_TRUE(SetEndOfFile(h));
  CloseHandle(h);
  EXPECT_EQ(get("f"), "0123xy");
}

// Tells the routes apart by their errors. Both openers must be registered for this: without one,
// the unknown machine would give ERROR_FILE_NOT_FOUND instead of ERROR_BAD_NETPATH.
TEST_F(Io, RoutingByName) {
  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {
      {R"(\\.\pipe\absent)", ERROR_FILE_NOT_FOUND},
      {R"(\\NOSUCH\pipe\absent)", ERROR_BAD_NETPATH},
      {R"(\\.\NODEVICE)", ERROR_FILE_NOT_FOUND},
      {R"(\\NOSUCH\TAVRIX)", ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateFile(c.name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  // Calls on handles that are not open, and calls a file does not have.
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(nullptr, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  put("f", "x");
  HANDLE h = CreateFile(path("f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // DiskFile does not override device_io_control, so the default in IoObject answers.
  EXPECT_FALSE(DeviceIoControl(h, 0x222000, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(h);
}

}  // namespace
