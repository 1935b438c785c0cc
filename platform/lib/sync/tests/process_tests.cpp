// Child processes: exit codes, bounded waits on the scaled clock, termination, the command line
// split and quoted by Windows rules, the program search, what a child inherits, and the errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "plat/clock.h"
#include "plat/process.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

// Keeps both handles of each child that start() launches open until TearDown, so a test can still
// query a process after it has ended and must not close these handles itself.
class Processes : public ::testing::Test {
 protected:
  void TearDown() override {
    // Reset here as well as in the tests, because a failed ASSERT leaves a test early and would
    // otherwise pass a scale of 1000 on to the next one.
    clock::set_scale(1.0);
    for (HANDLE h : open_) CloseHandle(h);
  }

  // Starts `command_line`; FALSE leaves the error in the last error.
  BOOL start(std::string command_line, PROCESS_INFORMATION* info, DWORD flags = 0, STARTUPINFO* startup = nullptr,
             const char* directory = nullptr, const char* environment = nullptr) {
    // CreateProcess takes a writable command line, so start() works on its own copy of the string.
    // The null first argument means that the program is taken from the command line.
    BOOL ok = CreateProcess(nullptr, command_line.data(), nullptr, nullptr, FALSE, flags, environment, directory,
                            startup, info);
    // The handles in `info` are recorded after a success only; a failed start adds nothing for
    // TearDown to close.
    if (ok) open_.insert(open_.end(), {info->hProcess, info->hThread});
    return ok;
  }

  // Runs the peer's report and returns its lines as key -> value (arguments under "arg0"...).
  std::map<std::string, std::string> report(const std::vector<std::string>& args, int fd = 3, DWORD flags = 0,
                                            STARTUPINFO* startup = nullptr, const char* directory = nullptr,
                                            const char* environment = nullptr, std::string program = PROCESS_PEER) {
    // A second report in the same test reuses this name. The peer truncates the file when it opens
    // it, so no lines of the earlier report remain.
    const fs::path file = net_.net() / "report.txt";
    // The order must match the peer's argv: mode, file, descriptor, then the arguments to echo
    // from argv[4] on.
    std::vector<std::string> all{program, "report", file.string(), std::to_string(fd)};
    all.insert(all.end(), args.begin(), args.end());
    PROCESS_INFORMATION info;
    EXPECT_TRUE(start(process::join_command_line(all), &info, flags, startup, directory, environment))
        << GetLastError();
    // The file may be read once the peer has ended; before that its lines could be incomplete.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
    // The peer's report mode does not return 99, so a code that was not filled in fails the check
    // below.
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0u);
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      // The first '=' splits the line, so a value may contain further ones.
      auto eq = line.find('=');
      // Argument lines are recognised by position, not by content: with args {"a=b"} the first
      // line becomes arg0 = "a=b" and not a key "a". This needs arguments without newlines, as
      // each one must fill exactly one line.
      if (n < static_cast<int>(args.size())) out["arg" + std::to_string(n++)] = line;
      else if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  testkit::TempNet net_;
  std::vector<HANDLE> open_;
};

TEST_F(Processes, ExitCodesReachTheParentAndBothHandlesAreSignalled) {
  // Linux hands the parent the low eight bits of an exit status, so 255 is the largest code a
  // child can return by exiting.
  for (int code : {0, 1, 2, 183, 255}) {
    PROCESS_INFORMATION info;
    ASSERT_TRUE(start(std::string(PROCESS_PEER) + " exit " + std::to_string(code), &info));
    EXPECT_GT(GetProcessId(info.hProcess), 0u);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0) << code;
    // The zero timeout requires the thread handle to be signalled already when the process handle
    // is.
    EXPECT_EQ(WaitForSingleObject(info.hThread, 0), WAIT_OBJECT_0) << code;
    DWORD exit_code = 0;
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &exit_code));
    EXPECT_EQ(exit_code, static_cast<DWORD>(code));
  }
}

TEST_F(Processes, AHungChildTimesOutOnTheScaledClockAndEndsWithTheTerminationCode) {
  clock::set_scale(1000.0);  // 30 s of clock time pass in 30 ms
  PROCESS_INFORMATION info;
  ASSERT_TRUE(start(std::string(PROCESS_PEER) + " hang", &info));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_TIMEOUT);
  // An unscaled wait would take 30 real seconds; the limit of 10 tells the two apart and leaves
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  // Back to real time before the next wait: at scale 1000 its 20000 ms would be 20 ms, perhaps too
  // short for the child to die.
  clock::set_scale(1.0);
  // 1460 does not fit an eight-bit exit status (its low byte is 180), so the code read back below
  // has to be the one recorded on the parent's side.
  ASSERT_TRUE(TerminateProcess(info.hProcess, 1460));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 1460u);
  // Once ended, the process keeps its code.
  EXPECT_TRUE(TerminateProcess(info.hProcess, 5));
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 1460u);
}

TEST_F(Processes, CommandLinesSplitByWindowsRules) {
  // Read the literals without their C++ escapes: the fifth line is p a\\"b c", where two
  // backslashes become one and the quote then holds "b c" together.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"  prog  a   b ", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" \"two words\" c", {"C:\\Program Files\\x.exe", "two words", "c"}},
      {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},      // backslashes not before a quote stay
      {"p a\\\"b", {"p", "a\"b"}},              // \" is a quote
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},      // \\" is a backslash, then a quote opens
      {"p \"a\"\"b\"", {"p", "a\"b"}},          // "" inside quotes is one quote
      {"p \"\" x", {"p", "", "x"}},             // an empty argument
      {"p \"open to the end", {"p", "open to the end"}},
      {"", {}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(process::split_command_line(line), expected) << line;
}

TEST_F(Processes, ArgumentsReachTheChildUnchangedThroughQuoting) {
  const std::vector<std::string> args = {"plain", "two words", "", "quote\"inside", "trailing\\",
                                         "back\\\\slash\\\"q", "tab\there", "ünï"};
  auto out = report(args);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(out["arg" + std::to_string(i)], args[i]) << i;
  // Splitting must undo joining with no child involved, so a failure here points at these two
  // functions.
  EXPECT_EQ(process::split_command_line(process::join_command_line(args)), args);
}

TEST_F(Processes, TheChildGetsItsDirectoryAndEnvironmentAndNoOtherDescriptors) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);  // inheritable on purpose
  const fs::path dir = net_.net() / "work dir";
  fs::create_directories(dir);
  // An environment block is a row of NUL-terminated entries closed by an empty one. The written \0
  // ends OTHER=1, and the literal's own terminator supplies the closing NUL.
  const char environment[] = "PROCESS_PEER_VALUE=from the block\0OTHER=1\0";
  // The peer opens its report file on the lowest free descriptor, which could have the number of
  // pipe_ends[0]; asking about the other end avoids that mix-up.
  auto out = report({}, pipe_ends[1], 0, nullptr, dir.c_str(), environment);
  EXPECT_EQ(out["cwd"], dir.string());
  EXPECT_EQ(out["env"], "from the block");
  // pipe() sets no close-on-exec flag, so a plain fork and exec would leave this descriptor open
  // in the child.
  EXPECT_EQ(out["fd"], "closed");
  EXPECT_EQ(out["session"], "0");
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  ::setenv("PROCESS_PEER_VALUE", "inherited", 1);
  // With no directory and no environment block given, the child takes over those of this process,
  // so the variable has to be set before the call.
  out = report({});
  ::unsetenv("PROCESS_PEER_VALUE");
  EXPECT_EQ(out["env"], "inherited");
  std::error_code ec;
  EXPECT_EQ(out["cwd"], fs::current_path(ec).string());
}

TEST_F(Processes, ANewConsoleHasItsOwnSessionAndAHiddenOneShowsNothing) {
  std::error_code ec;
  // Where stdout leads depends on how the tests are run, so the child is compared with this
  // process and not with a fixed path.
  const std::string our_stdout = fs::read_symlink("/proc/self/fd/1", ec).string();
  auto shown = report({}, 3, CREATE_NEW_CONSOLE);
  EXPECT_EQ(shown["session"], "1");
  EXPECT_EQ(shown["stdin"], "/dev/null");
  EXPECT_EQ(shown["stdout"], our_stdout);

  STARTUPINFO startup;
  GetStartupInfo(&startup);
  // wShowWindow counts only while this flag is set.
  startup.dwFlags |= STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  auto hidden = report({}, 3, CREATE_NEW_CONSOLE, &startup);
  EXPECT_EQ(hidden["stdin"], "/dev/null");
  EXPECT_EQ(hidden["stdout"], "/dev/null");
}

TEST_F(Processes, AProgramWithoutADirectoryIsFoundInTheCurrentDirectoryIgnoringCaseAndExe) {
  const fs::path dir = net_.net() / "bin";
  fs::create_directories(dir);
  fs::copy_file(PROCESS_PEER, dir / "Peer-Copy");
  std::error_code ec;
  const fs::path saved = fs::current_path();
  // The current directory belongs to the whole process. report() uses non-fatal checks, so a
  // failed one still reaches the line that restores it.
  fs::current_path(dir);
  auto out = report({"x"}, 3, 0, nullptr, nullptr, nullptr, "peer-copy.EXE");
  fs::current_path(saved);
  EXPECT_EQ(out["arg0"], "x");
}

TEST_F(Processes, FailuresGiveTheirErrors) {
  const fs::path dir = net_.net();
  // A file made by ofstream has no execute permission, so this one is refused despite its valid
  // "#!" line. The next file gets the permission but has no program format, which leads to the
  // other error.
  std::ofstream(dir / "not-executable") << "#!/bin/sh\nexit 0\n";
  std::ofstream(dir / "not-a-program") << "just text\n";
  fs::permissions(dir / "not-a-program", fs::perms::owner_all);
  struct Case {
    std::string command_line;
    const char* directory;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {"", nullptr, ERROR_INVALID_PARAMETER},
      {"   ", nullptr, ERROR_INVALID_PARAMETER},
      {"no-such-program-anywhere x", nullptr, ERROR_FILE_NOT_FOUND},
      {(dir / "missing").string(), nullptr, ERROR_FILE_NOT_FOUND},
      {(dir / "not-executable").string(), nullptr, ERROR_ACCESS_DENIED},
      {(dir / "not-a-program").string(), nullptr, ERROR_BAD_EXE_FORMAT},
      {std::string(PROCESS_PEER) + " exit 0", "/no/such/directory", ERROR_DIRECTORY},
  };
  // Counted before the loop so that the comparison after it shows whether a failed start left a
  // handle behind.
  const std::size_t handles = handle_count();
  for (const Case& c : cases) {
    PROCESS_INFORMATION info;
    // Cleared so that an error left by the previous case cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(start(c.command_line, &info, 0, nullptr, c.directory)) << c.command_line;
    EXPECT_EQ(GetLastError(), c.error) << c.command_line;
  }
  EXPECT_EQ(handle_count(), handles);
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeProcess(nullptr, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // An event is a valid handle of the wrong kind, so the refusal must come from checking the
  // handle's type, not just its existence.
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(TerminateProcess(event, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

}  // namespace
