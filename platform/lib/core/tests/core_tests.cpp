#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "plat/clock.h"
#include "plat/handles.h"
#include "plat/machine.h"
#include "plat/names.h"
#include "plat/termination.h"
#include "plat/testing/temp_machine.h"

using namespace plat;

namespace {

struct Probe : KernelObject {
  int* closed;
  explicit Probe(int* c) : closed(c) {}
  void on_last_handle_closed() override { ++*closed; }
};

TEST(Handles, CloseRunsHookOnceForLastHandleAndKeepsLastError) {
  int closed = 0;
  HANDLE a = handle_insert(std::make_shared<Probe>(&closed));
  HANDLE b = handle_duplicate(a);
  ASSERT_NE(a, b);
  SetLastError(1234);
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_FALSE(CloseHandle(b));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(handle_get<Probe>(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handles, LastErrorIsPerThread) {
  SetLastError(5);
  std::thread([] { EXPECT_EQ(GetLastError(), 0u); SetLastError(7); }).join();
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(Names, ParsesPipeAndDeviceNames) {
  struct Case { const char* text; bool ok; const char* machine; bool pipe; const char* name; };
  const Case cases[] = {
      {R"(\\.\pipe\VLT_ZRV)", true, ".", true, "VLT_ZRV"},
      {R"(\\SRV1\Pipe\Vlt_Zrv)", true, "SRV1", true, "Vlt_Zrv"},
      {R"(\\.\TAVRIX)", true, ".", false, "TAVRIX"},
      {R"(\\.\pipe\)", false, "", false, ""},
      {R"(pipe\x)", false, "", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = names::parse_unc(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->machine, c.machine);
    EXPECT_EQ(parsed->is_pipe, c.pipe);
    EXPECT_EQ(parsed->name, c.name);
  }
  EXPECT_EQ(names::file_name_for("../x/Y", true), "%2e.%2fx%2fy");
}

TEST(Machine, ResolvesLocalAndRemoteNamesAndRefusesUnknown) {
  testkit::TempNet temp("ALPHA", {"SRV1"});
  const std::filesystem::path& net = temp.net();
  setenv("ZARVEL_MACHINE", "alpha", 1);  // the name is taken in upper case
  EXPECT_EQ(machine::local_name(), "ALPHA");
  EXPECT_TRUE(machine::is_local("."));
  EXPECT_TRUE(machine::is_local("\\\\Alpha"));
  EXPECT_EQ(*machine::root_of(nullptr), net / "ALPHA");
  EXPECT_EQ(*machine::root_of("\\\\srv1"), net / "SRV1");
  EXPECT_FALSE(machine::root_of("NOSUCH").has_value());
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  EXPECT_FALSE(machine::root_of("..").has_value());
}

TEST(Clock, ScaleSpeedsTicksAndWaits) {
  clock::set_scale(1000);
  DWORD t0 = GetTickCount();
  auto real0 = std::chrono::steady_clock::now();
  Sleep(2000);  // 2 ms of real time
  auto real = std::chrono::steady_clock::now() - real0;
  EXPECT_LT(real, std::chrono::milliseconds(500));
  EXPECT_GE(GetTickCount() - t0, 2000u);
  clock::set_tick(0xFFFFFFF0u);
  Sleep(100);
  // Wrapped: past zero by at least the 84 ticks left of the sleep. At this scale a busy machine
  // adds thousands of ticks before the read, so the bound only says "small", not how small.
  DWORD wrapped = GetTickCount();
  EXPECT_GE(wrapped, 84u);
  EXPECT_LT(wrapped, 0x80000000u);
  clock::set_scale(1);
}

// Signals go to a child process, so the test program's own dispositions stay as they were. The
// child's exit code is the number of the first check that failed (0: all held).
int in_child(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  return testkit::wait_child(child, std::chrono::seconds(20));
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { (void)pipe2(fds, O_CLOEXEC | O_NONBLOCK); }
  ~Pipe() {
    for (int fd : fds) close(fd);
  }
  std::string taken() {
    char buffer[64];
    ssize_t got = read(fds[0], buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, got) : "";
  }
};

bool default_disposition(int signal_number) {
  struct sigaction now {};
  sigaction(signal_number, nullptr, &now);
  return now.sa_handler == SIG_DFL;
}

TEST(Termination, EverySubscriberHearsItsSignalsAndTheDispositionComesBack) {
  EXPECT_EQ(in_child([] {
              Pipe stop, box;
              int a = termination::subscribe(stop.fds[1], 'T', termination::kTerminate);
              int b = termination::subscribe(box.fds[1], 'b', termination::kTerminate | termination::kInterrupt);
              if (a < 0 || b < 0) return 1;
              raise(SIGTERM);  // handled on this thread before raise returns
              if (stop.taken() != "T" || box.taken() != "b") return 2;
              raise(SIGINT);
              if (stop.taken() != "" || box.taken() != "b") return 3;
              termination::unsubscribe(b);
              if (!default_disposition(SIGINT) || default_disposition(SIGTERM)) return 4;
              raise(SIGTERM);
              if (stop.taken() != "T" || box.taken() != "") return 5;
              termination::unsubscribe(a);
              if (!default_disposition(SIGTERM)) return 6;
              if (termination::subscribe(stop.fds[1], 'x', 0) != -1) return 7;
              return 0;
            }),
            0);
}

// A subscriber may close its pipe once unsubscribe returns: under a storm of signals, a pipe made
// right after (which takes the same descriptors) never gets a byte meant for the old one.
TEST(Termination, NoWriteReachesADescriptorAfterUnsubscribe) {
  EXPECT_EQ(in_child([] {
              Pipe keeper;  // the signal always has a listener, so it never ends the child
              if (termination::subscribe(keeper.fds[1], 'k', termination::kInterrupt) < 0) return 1;
              std::atomic<bool> done{false};
              std::thread storm([&] {
                while (!done) kill(getpid(), SIGINT);
              });
              int result = 0;
              for (int i = 0; i < 3000 && result == 0; ++i) {
                {
                  Pipe old;
                  int token = termination::subscribe(old.fds[1], 'o', termination::kInterrupt);
                  if (token < 0) result = 2;
                  termination::unsubscribe(token);
                }
                Pipe next;
                for (int k = 0; k < 20; ++k) sched_yield();  // lets a late write land, if there is one
                if (next.taken() != "") result = 3;
              }
              done = true;
              storm.join();
              if (keeper.taken().empty()) result = 4;  // the storm did reach the handler
              return result;
            }),
            0);
}

}  // namespace
