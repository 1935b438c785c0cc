/*
 * Runs the module, search, directory, environment and copy calls against real files and real
 * shared objects. The fixture libraries come in as paths in the MODFIX_ macros, while other files
 * are made in a temporary directory per test. Where an error code is checked, the last error is
 * usually cleared first, so that a stale code cannot pass for the expected one. Helper objects
 * undo their changes in their destructors, so a CwdScope must be declared after the TempDir it
 * enters: the old directory is then restored before the temporary one is removed.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plat/modules.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

using Entry = int (*)();

// Owns a fresh directory and removes it with all its content at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zarvel-modules-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // The directory part of `name` must exist already. The stream is closed when the statement ends,
  // so the bytes are on file for the next call.
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }

 private:
  fs::path path_;
};

// Runs a body with another current directory and restores the old one.
struct CwdScope {
  // Members are initialised before the constructor body runs, so this still captures the old
  // directory.
  fs::path saved = fs::current_path();
  explicit CwdScope(const fs::path& dir) { fs::current_path(dir); }
  ~CwdScope() { fs::current_path(saved); }
};

// The cases take different ways through the error mapping: no such file, wrong first bytes, too
// short for the magic, a directory, and a proper library whose import cannot be resolved, which is
// known from the loader's message alone.
TEST(Modules, LoadFailuresCarryTheirCodes) {
  TempDir dir;
  dir.write("text.HWX", "this is no library\n");
  dir.write("empty.HWX", "");
  fs::create_directory(dir.path() / "folder.HWX");
  struct Case { std::string path; DWORD error; };
  const Case cases[] = {
      {(dir.path() / "absent.HWX").string(), ERROR_MOD_NOT_FOUND},
      {(dir.path() / "text.HWX").string(), ERROR_BAD_EXE_FORMAT},
      {(dir.path() / "empty.HWX").string(), ERROR_BAD_EXE_FORMAT},
      {(dir.path() / "folder.HWX").string(), ERROR_BAD_EXE_FORMAT},
      {MODFIX_MISSING, ERROR_PROC_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibrary(c.path.c_str()), nullptr) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
}

// Both libraries export FixtureEntry but answer 1 and 2, so a lookup that mixed them up would show
// in the values.
TEST(Modules, SameEntryNameBindsToEachModuleItself) {
  HMODULE a = LoadLibrary(MODFIX_A);
  HMODULE b = LoadLibrary(MODFIX_B);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto entry_a = reinterpret_cast<Entry>(GetProcAddress(a, "FixtureEntry"));
  auto entry_b = reinterpret_cast<Entry>(GetProcAddress(b, "FixtureEntry"));
  ASSERT_NE(entry_a, nullptr);
  ASSERT_NE(entry_b, nullptr);
  EXPECT_EQ(entry_a(), 1);
  EXPECT_EQ(entry_b(), 2);
  // Binding is by exact name.
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(a, "fixtureentry"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_EQ(entry_a(), 1);  // never unloaded
}

TEST(Modules, EntriesOfADependencyAreNotTheModules) {
  HMODULE m = LoadLibrary(MODFIX_DEP);
  ASSERT_NE(m, nullptr);
  auto calls = reinterpret_cast<Entry>(GetProcAddress(m, "FixtureCallsDependency"));
  ASSERT_NE(calls, nullptr);
  // The call proves that the dependency is loaded and reachable. The NULL below therefore comes
  // from the ownership check and not from an absent symbol.
  EXPECT_EQ(calls(), 42);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(m, "FixtureDependency"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST(Modules, HandlesAndFileNamesOfLoadedModules) {
  fs::path file = MODFIX_A;
  // The ".\" path below is relative, so the current directory must be the one that holds the
  // library.
  CwdScope cwd(file.parent_path());
  // The host builds ".\name" paths.
  HMODULE m = LoadLibrary((".\\" + file.filename().string()).c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetModuleHandle("MODFIX_A.hwx"), m);
  EXPECT_EQ(GetModuleHandle(nullptr), reinterpret_cast<HMODULE>(dlopen(nullptr, RTLD_NOW)));
  SetLastError(0);
  EXPECT_EQ(GetModuleHandle("not_loaded.HWX"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  HMODULE own = nullptr;
  void* entry = GetProcAddress(m, "FixtureEntry");
  // The address of any function inside the module will do as `name`; here it is the fixture's
  // entry.
  ASSERT_TRUE(GetModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                static_cast<const char*>(entry), &own));
  EXPECT_EQ(own, m);

  char path[512] = {};
  DWORD n = GetModuleFileName(m, path, sizeof path);
  EXPECT_EQ(fs::path(path).filename(), file.filename());
  EXPECT_EQ(n, std::string(path).size());
  // Five bytes hold four characters and the NUL, so the call returns 5 and the text equals the
  // first four characters of the full path.
  char small[5] = {};
  SetLastError(0);
  EXPECT_EQ(GetModuleFileName(m, small, sizeof small), sizeof small);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), std::string(path).substr(0, 4));
  EXPECT_GT(GetModuleFileName(nullptr, path, sizeof path), 0u);
  EXPECT_EQ(fs::path(path), fs::read_symlink("/proc/self/exe"));
}

TEST(Modules, DirectorySearchMatchesIgnoringCaseInNameOrder) {
  TempDir dir;
  // "x.EVX" has another extension, "y.HWXX" one character too many and "HWX" no dot, so "*.HWX"
  // must skip all three. Sorted by bytes "C.Hwx" would come first; ignoring case it comes last.
  for (const char* name : {"b.HWX", "a.hwx", "C.Hwx", "x.EVX", "y.HWXX", "HWX"}) dir.write(name, "");
  CwdScope cwd(dir.path());
  WIN32_FIND_DATA data;
  HANDLE search = FindFirstFile("*.HWX", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  std::vector<std::string> found{data.cFileName};
  while (FindNextFile(search, &data)) found.emplace_back(data.cFileName);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(search));
  EXPECT_EQ(found, (std::vector<std::string>{"a.hwx", "b.HWX", "C.Hwx"}));

  // Covers a directory given with "\" and a mask whose case differs from the file's.
  search = FindFirstFile((dir.path().string() + "\\*.evx").c_str(), &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(data.cFileName, "x.EVX");
  FindClose(search);

  SetLastError(0);
  EXPECT_EQ(FindFirstFile("*.DLL", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing directory gives another code than an existing one without a match.
  EXPECT_EQ(FindFirstFile("missing\\*.HWX", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(Modules, CurrentDirectoryAndEnvironment) {
  TempDir dir;
  fs::path saved = fs::current_path();
  ASSERT_TRUE(SetCurrentDirectory(dir.path().c_str()));
  char buffer[512];
  DWORD n = GetCurrentDirectory(sizeof buffer, buffer);
  // The system reports the current directory with links resolved, so the expected path is made
  // canonical as well.
  EXPECT_EQ(fs::path(buffer), fs::canonical(dir.path()));
  EXPECT_EQ(n, std::string(buffer).size());
  // Two bytes are too few for the path, so the answer is the size needed, one more than the
  // length.
  EXPECT_EQ(GetCurrentDirectory(2, buffer), n + 1);
  SetLastError(0);
  EXPECT_FALSE(SetCurrentDirectory((dir.path() / "absent").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The test must leave the directory before TempDir removes it.
  ASSERT_TRUE(SetCurrentDirectory(saved.c_str()));

  setenv("ZARVEL_MODULES_TEST", "abc", 1);
  char value[8] = {};
  EXPECT_EQ(GetEnvironmentVariable("ZARVEL_MODULES_TEST", value, sizeof value), 3u);
  EXPECT_STREQ(value, "abc");
  // "abc" needs four bytes with its NUL, so a size of 3 returns 4.
  EXPECT_EQ(GetEnvironmentVariable("ZARVEL_MODULES_TEST", value, 3), 4u);
  unsetenv("ZARVEL_MODULES_TEST");
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariable("ZARVEL_MODULES_TEST", value, sizeof value), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

// The rows build on each other: the second creates "Orvanta dir/Tavrix.SYS", which the third then
// finds under another case and must refuse to replace.
TEST(Modules, CopyFileMatchesNamesIgnoringCaseAndReplacesWhole) {
  TempDir dir;
  fs::create_directories(dir.path() / "System32" / "drivers");
  fs::create_directories(dir.path() / "Orvanta dir");
  dir.write("Tavrix.SYS", "new driver");
  dir.write("System32/drivers/TAVRIX.sys", "old driver");
  auto read = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string d = dir.path().string();
  const struct {
    std::string from, to;
    BOOL fail_if_exists;
    DWORD error;  // 0: copied
  } cases[] = {
      {d + "\\tavrix.sys", d + "\\system32\\Drivers\\Tavrix.SYS", FALSE, 0},  // replaces TAVRIX.sys
      {d + "/Tavrix.SYS", d + "/Orvanta dir/Tavrix.SYS", FALSE, 0},
      {d + "/Tavrix.SYS", d + "/Orvanta dir/tavrix.sys", TRUE, ERROR_FILE_EXISTS},
      {d + "/Missing.SYS", d + "/Orvanta dir/x", FALSE, ERROR_FILE_NOT_FOUND},
      {d + "/Tavrix.SYS", d + "/No dir/x", FALSE, ERROR_PATH_NOT_FOUND},
      {d + "/Tavrix.SYS", d + "/Orvanta dir", FALSE, ERROR_ACCESS_DENIED},
      {d + "/System32", d + "/Orvanta dir/y", FALSE, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    SetLastError(0);
    EXPECT_EQ(CopyFile(c.from.c_str(), c.to.c_str(), c.fail_if_exists), c.error == 0 ? TRUE : FALSE);
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_EQ(read(dir.path() / "System32/drivers/TAVRIX.sys"), "new driver");
  EXPECT_EQ(read(dir.path() / "Orvanta dir/Tavrix.SYS"), "new driver");
  std::vector<std::string> left;
  // The full listing shows that no temporary copy stays behind, and that the first row replaced
  // "TAVRIX.sys" under its old spelling instead of adding a second file. "Tavrix.SYS" appears
  // twice, as the source and as its copy.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Orvanta dir", "System32", "TAVRIX.sys", "Tavrix.SYS", "Tavrix.SYS", "drivers"}));
  // The directories exist and take their spelling from the disk; "new.sys" does not and stays as
  // given.
  EXPECT_EQ(files::resolve_ignoring_case(d + "\\SYSTEM32\\DRIVERS\\new.sys"), dir.path() / "System32/drivers/new.sys");
}

}  // namespace
