/*
 * Drives the service manager through its Win32-style calls against a throwaway machine root, with
 * a small real program as the service. A test registers that program as "Tester" in a chosen mode,
 * starts it, and reads the outcome back through status queries, the status history and the file
 * the program writes. The service runs in its own process, so state changes are polled for with
 * wait_for. Calling SetLastError(0) before a call that should fail keeps an old error from passing
 * for the new one.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "plat/names.h"
#include "plat/registry.h"
#include "plat/scm.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

class ScmTest : public ::testing::Test {
 protected:
  explicit ScmTest(testkit::TempNet::Options options = {}) : net_("SCMBOX", {}, options) {}

  void SetUp() override {
    unsetenv("ZARVEL_SCM_SERVICE");
    manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // Never leave a service process behind.
    if (service_) {
      SERVICE_STATUS s;
      // The result is ignored because the service may already be stopped or never started. STOP is
      // answered while the service is still stopping, so the wait below lets the process end
      // before net_ is destroyed.
      ControlService(service_, SERVICE_CONTROL_STOP, &s);
      wait_for([&] { return !scm::process_running(root_, "Tester"); });
      CloseServiceHandle(service_);
    }
    CloseServiceHandle(manager_);
  }

  // Registers the test program with its path in quotes, so blanks in the path do not split it, and
  // the mode as its first argument. The handle replaces service_ without closing the old one, so a
  // test that creates twice must close the first itself.
  SC_HANDLE create(const std::string& mode) {
    std::string line = std::string("\"") + SCM_TEST_SERVICE + "\" " + mode;
    service_ = CreateService(manager_, "Tester", "Test service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    return service_;
  }

  // Polls every 5 ms and gives up after 10 seconds. The condition is tested before the deadline,
  // so one that already holds returns at once; a timeout only returns false, and failing the test
  // is left to the caller.
  template <class F>
  static bool wait_for(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  DWORD state() {
    SERVICE_STATUS s;
    EXPECT_TRUE(QueryServiceStatus(service_, &s));
    return s.dwCurrentState;
  }

  // Reads the key=value lines the service wrote in its working directory, the machine root. Each
  // is cut at its first '=', and repeated arg keys are numbered, so arg=Tester and arg=one become
  // arg0 and arg1. Before the file exists the map is empty, and looking up a key gives an empty
  // string, which callers can poll for.
  std::map<std::string, std::string> service_output() {
    std::map<std::string, std::string> out;
    std::ifstream in(root_ / "test_service.out");
    std::string line;
    int args = 0;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      std::string key = line.substr(0, eq);
      if (key == "arg") key += std::to_string(args++);
      out[key] = line.substr(eq + 1);
    }
    return out;
  }

  // Must stay above root_, whose initialiser reads it; members are initialised in declaration
  // order.
  testkit::TempNet net_;
  fs::path root_ = net_.root();
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(ScmTest, DispatcherFailsOutsideTheServiceManager) {
  SERVICE_TABLE_ENTRY table[] = {{"Tester", [](DWORD, char**) {}}, {nullptr, nullptr}};
  SetLastError(0);
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandler("Tester", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST_F(ScmTest, LifeCycleThroughControls) {
  ASSERT_NE(create("normal"), nullptr);
  EXPECT_EQ(state(), SERVICE_STOPPED);
  SERVICE_STATUS s;
  SetLastError(0);
  EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_for([&] { return state() == SERVICE_RUNNING; }));
  EXPECT_FALSE(StartService(service_, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  struct Step { DWORD control; DWORD state_after; };
  // INTERROGATE reaches the handler's default branch, which reports the current state again, so
  // PAUSED stays. STOP is answered with STOP_PENDING because the handler reports that before it
  // sets g_stop.
  const Step steps[] = {{SERVICE_CONTROL_PAUSE, SERVICE_PAUSED},
                        {SERVICE_CONTROL_INTERROGATE, SERVICE_PAUSED},
                        {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING},
                        {SERVICE_CONTROL_STOP, SERVICE_STOP_PENDING}};
  for (const auto& step : steps) {
    ASSERT_TRUE(ControlService(service_, step.control, &s)) << step.control << " " << GetLastError();
    EXPECT_EQ(s.dwCurrentState, step.state_after) << step.control;
  }
  ASSERT_TRUE(wait_for([&] { return !scm::process_running(root_, "Tester"); }));
  ASSERT_TRUE(QueryServiceStatus(service_, &s));
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);

  std::vector<std::pair<DWORD, DWORD>> seen;  // state, checkpoint
  for (const auto& h : scm::status_history(root_, "Tester")) seen.emplace_back(h.dwCurrentState, h.dwCheckPoint);
  // The first entry comes from the start itself, since the program's own first report has
  // checkpoint 1. PAUSED appears twice, once for PAUSE and once for INTERROGATE, and STOP_PENDING
  // carries checkpoint 1 from the handler.
  const std::vector<std::pair<DWORD, DWORD>> expected = {
      {SERVICE_START_PENDING, 0}, {SERVICE_START_PENDING, 1}, {SERVICE_START_PENDING, 2}, {SERVICE_RUNNING, 0},
      {SERVICE_PAUSED, 0},        {SERVICE_PAUSED, 0},        {SERVICE_RUNNING, 0},       {SERVICE_STOP_PENDING, 1},
      {SERVICE_STOPPED, 0}};
  EXPECT_EQ(seen, expected);

  // A stopped service starts again.
  ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_for([&] { return state() == SERVICE_RUNNING; }));
}

// A machine root so deep that the control socket's path is longer than a socket address holds.
class DeepScmTest : public ScmTest {
 protected:
  DeepScmTest() : ScmTest({.deep = true}) {}
};

TEST_F(DeepScmTest, ControlsReachAServiceUnderADeepRoot) {
  // Checks the premise: if the path fitted in sun_path, the test would pass without touching the
  // long-path case.
  ASSERT_GT((root_ / "scm" / "Tester.ctl").native().size(), sizeof(sockaddr_un::sun_path));
  ASSERT_NE(create("normal"), nullptr);
  ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_for([&] { return state() == SERVICE_RUNNING; }));
  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_PAUSE, &s)) << GetLastError();
  EXPECT_EQ(s.dwCurrentState, SERVICE_PAUSED);
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  EXPECT_TRUE(wait_for([&] { return !scm::process_running(root_, "Tester"); }));
}

TEST_F(ScmTest, ServiceGetsTheMachineEnvironmentAndStartArguments) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", 0,
                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  std::string dir = (root_ / "install").string();
  RegSetValueEx(key, "Orvnt", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()), dir.size() + 1);
  RegCloseKey(key);
  ASSERT_NE(create("normal"), nullptr);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tester", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // The written zero and the literal's own terminator give the two zero bytes that end a
  // REG_MULTI_SZ list: 9 characters plus 2 makes sizeof 11.
  const char multi[] = "EXTRA=a b\0";
  RegSetValueEx(key, "Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi);
  RegCloseKey(key);

  const char* args[] = {"one", "two words"};
  ASSERT_TRUE(StartService(service_, 2, args)) << GetLastError();
  ASSERT_TRUE(wait_for([&] { return state() == SERVICE_RUNNING; }));
  // The file is complete by now: the program closes it before it registers its handler, and so
  // before it reports RUNNING.
  auto out = service_output();
  EXPECT_EQ(out["arg0"], "Tester");
  EXPECT_EQ(out["arg1"], "one");
  EXPECT_EQ(out["arg2"], "two words");
  EXPECT_EQ(out["Orvnt"], dir);
  EXPECT_EQ(out["EXTRA"], "a b");
}

TEST_F(ScmTest, TerminateSignalIsStopAndStopWaitsUntilAccepted) {
  ASSERT_NE(create("slow-start"), nullptr);
  ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
  SERVICE_STATUS s;
  // The pid is written just before the 300 ms spent in START_PENDING, so the next control arrives
  // while STOP is still refused.
  ASSERT_TRUE(wait_for([&] { return !service_output()["pid"].empty(); }));
  // While START_PENDING no control but INTERROGATE is accepted.
  SetLastError(0);
  EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // SIGTERM now is held until the service accepts STOP.
  ASSERT_EQ(kill(std::stoi(service_output()["pid"]), SIGTERM), 0);
  ASSERT_TRUE(wait_for([&] { return !scm::process_running(root_, "Tester"); }));
  ASSERT_TRUE(QueryServiceStatus(service_, &s));
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  // STOP_PENDING just before STOPPED shows that the signal went through the service's handler; a
  // process killed outright would not have reported it.
  auto history = scm::status_history(root_, "Tester");
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[history.size() - 2].dwCurrentState, SERVICE_STOP_PENDING);
}

// SIGTERM stops a service even while a message box inside it waits for the same signal.
TEST_F(ScmTest, TerminateSignalStopsAServiceWhoseBoxAlsoWaitsForIt) {
  ASSERT_NE(create("box"), nullptr);
  ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_for([&] { return !ui::read_spool(root_).empty(); }));  // the box is up
  pid_t pid = std::stoi(service_output()["pid"]);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // service_main looks at g_stop only after the message box returns, so for it to report STOPPED
  // the one signal has to end the box as well as reach the handler.
  EXPECT_TRUE(wait_for([&] { return !scm::process_running(root_, "Tester"); }));
  EXPECT_EQ(state(), SERVICE_STOPPED);
}

TEST_F(ScmTest, StartFailuresAndDeletion) {
  ASSERT_NE(create("no-dispatch"), nullptr);
  SetLastError(0);
  EXPECT_FALSE(StartService(service_, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PROCESS_ABORTED);
  EXPECT_TRUE(DeleteService(service_));
  CloseServiceHandle(service_);
  service_ = nullptr;
  EXPECT_EQ(OpenService(manager_, "Tester", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  SC_HANDLE missing = CreateService(manager_, "Missing", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/nonexistent/program", nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(missing, nullptr);
  // Differs from the first name only in case, which shows that service names are matched without
  // regard to case.
  EXPECT_EQ(CreateService(manager_, "MISSING", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/x", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  EXPECT_FALSE(StartService(missing, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseServiceHandle(missing);

  // A running service that is deleted goes once it stops.
  ASSERT_NE(create("normal"), nullptr);
  ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(wait_for([&] { return state() == SERVICE_RUNNING; }));
  // The open handle stays usable after the deletion: new opens are refused, yet STOP still goes
  // through service_, and the name disappears once the process has ended.
  EXPECT_TRUE(DeleteService(service_));
  EXPECT_EQ(OpenService(manager_, "Tester", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS s;
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &s));
  ASSERT_TRUE(wait_for([&] { return !scm::process_running(root_, "Tester"); }));
  EXPECT_EQ(OpenService(manager_, "Tester", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// The manager knows a service only from its status file: a status that cannot be recorded is no
// status, and the start fails instead of running a service nobody can see or control.
TEST_F(ScmTest, AStatusThatCannotBeRecordedFailsTheStart) {
  ASSERT_NE(create("normal"), nullptr);
  // A directory where the history file belongs makes the append fail even for root, which file
  // permissions would not stop.
  fs::create_directories(root_ / "scm" / (names::file_name_for("Tester", true) + ".history"));
  SetLastError(0);
  EXPECT_FALSE(StartService(service_, 0, nullptr));
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_TRUE(wait_for([&] { return !scm::process_running(root_, "Tester"); }));
}

// The started process and the one that forks it both used to report on one pipe, so a fast
// failing exec could be read as the pid and the pid as the error.
TEST_F(ScmTest, AMissingProgramIsReportedAsMissingOnEveryStart) {
  SC_HANDLE missing = CreateService(manager_, "Missing", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/nonexistent/program", nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(missing, nullptr);
  for (int start = 0; start < 100; ++start) {
    SetLastError(0);
    ASSERT_FALSE(StartService(missing, 0, nullptr));
    ASSERT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "start " << start;
  }
  CloseServiceHandle(missing);
}

// As systemd runs a service: `scm exec NAME` in the foreground, stopped with SIGTERM.
TEST_F(ScmTest, ExecRunsTheServiceInTheForegroundAndTerminateStopsIt) {
  ASSERT_NE(create("normal"), nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(SCM_TOOL, SCM_TOOL, "exec", "Tester", static_cast<char*>(nullptr));
    // Leaves without running the parent's exit handlers or flushing its copied buffers when the
    // tool cannot be run; the 127 then fails the exit status check below.
    _exit(127);
  }
  // Kept in a variable and checked with EXPECT, so the child is signalled and reaped below even
  // when it never reaches RUNNING.
  bool running = wait_for([&] { return state() == SERVICE_RUNNING; });
  EXPECT_TRUE(running);
  EXPECT_EQ(service_output()["pid"], std::to_string(child));  // the tool became the service
  kill(child, SIGTERM);
  EXPECT_EQ(testkit::wait_child(child, std::chrono::seconds(10)), 0);
  SERVICE_STATUS s;
  ASSERT_TRUE(QueryServiceStatus(service_, &s));
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
}

TEST(ScmCommandLine, SplitsAtBlanksAndKeepsQuotedParts) {
  // Quotes are removed, two blanks in a row separate once, and an empty quoted pair still counts
  // as an argument.
  EXPECT_EQ(scm::split_command_line("\"/opt/a b/VltZrvSr\"  -x \"two words\" \"\""),
            (std::vector<std::string>{"/opt/a b/VltZrvSr", "-x", "two words", ""}));
  EXPECT_TRUE(scm::split_command_line("   ").empty());
}

}  // namespace
