// Named objects shared by real processes of one temporary machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plat/sync.h"
#include "plat/testing/child_process.h"
#include "plat/testing/temp_machine.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

// A sync_peer process running the given steps, scripted through its stdin.
class Peer : public testkit::ChildProcess {
 public:
  // The process carries out the steps in order and reports on them line by line, so a test must
  // read the lines in the order of its steps. `as_user` starts it under another user id.
  explicit Peer(std::vector<std::string> steps, std::optional<uid_t> as_user = std::nullopt)
      : ChildProcess(SYNC_PEER, std::move(steps), as_user) {}
  // The next line of output, or "" when none came within `limit`.
  std::string line(std::chrono::milliseconds limit = 5000ms) { return ChildProcess::line(limit); }
  // Waits (bounded) for the process to end; kills it when it does not. Returns its exit code
  // (-1 when it had to be killed).
  int end(std::chrono::milliseconds limit) { return wait(limit); }
};

class Named : public ::testing::Test {
 protected:
  // Set up anew for each test, so names such as "pool" cannot meet objects of another test. Must
  // stay declared before `net_`, which is initialised from it.
  testkit::TempNet temp_{"LOCAL1"};
  const std::filesystem::path net_ = temp_.net();
};

int count_of(const std::vector<std::string>& lines, const std::string& wanted) {
  int n = 0;
  for (auto& l : lines) n += l == wanted;
  return n;
}

TEST_F(Named, TwoProcessesCreatingOneMutexAtOnceShareIt) {
  for (int round = 0; round < 3; ++round) {
    std::string name = "race" + std::to_string(round);
    // "await" keeps each process back until it gets a line of input, so both are already started
    // when they race to create. "hold" keeps the winner alive and owning; if it ended, the loser
    // could find the mutex free or abandoned instead of timing out.
    Peer a({"await", "create-mutex", name, "wait", "0", "hold"});
    Peer b({"await", "create-mutex", name, "wait", "0", "hold"});
    a.send("\n");
    b.send("\n");
    std::vector<std::string> creates{a.line(), b.line()};
    std::vector<std::string> waits{a.line(), b.line()};
    EXPECT_EQ(count_of(creates, "create 0"), 1) << creates[0] << " / " << creates[1];
    // 183 is ERROR_ALREADY_EXISTS and 258 is WAIT_TIMEOUT. Which process comes first is open, so
    // the answers are counted and not tied to a or b; the creator need not be the one that gets
    // the mutex.
    EXPECT_EQ(count_of(creates, "create 183"), 1);
    EXPECT_EQ(count_of(waits, "wait 0"), 1) << waits[0] << " / " << waits[1];
    EXPECT_EQ(count_of(waits, "wait 258"), 1);
  }
}

TEST_F(Named, AnOwnerKilledWhileHoldingLeavesTheMutexToExactlyOneWaiter) {
  Peer owner({"create-mutex", "role", "wait", "-1", "wait", "-1", "hold"});  // owned twice
  ASSERT_EQ(owner.line(), "create 0");
  ASSERT_EQ(owner.line(), "wait 0");
  ASSERT_EQ(owner.line(), "wait 0");
  ASSERT_EQ(owner.line(), "holding");
  Peer other({"open-mutex", "role", "wait", "2000", "hold"});
  ASSERT_EQ(other.line(), "open 0");
  // Opened while the owner still lives, as is the other process's handle, so the mutex outlasts
  // the owner's death.
  HANDLE mine = OpenMutex(0, FALSE, "role");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);
  // Killed, so neither of its two holds is released. Both have to fall away together, or no waiter
  // would get the mutex.
  owner.kill();
  owner.end(5s);
  // This process waits on several objects, the other on the mutex alone.
  HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE list[] = {never, mine};
  DWORD here = WaitForMultipleObjects(2, list, FALSE, 2000);
  CloseHandle(never);
  // The mutex has index 1 in the list, so abandonment arrives as 129. Folding it into 128 lets the
  // checks below compare one value.
  if (here == WAIT_ABANDONED_0 + 1) here = WAIT_ABANDONED_0;
  std::vector<std::string> there{other.line()};
  // One waiter owns it as abandoned, the other times out.
  EXPECT_EQ((here == WAIT_ABANDONED_0) + count_of(there, "wait 128"), 1) << here << " / " << there[0];
  EXPECT_EQ((here == WAIT_TIMEOUT) + count_of(there, "wait 258"), 1);
  if (here == WAIT_ABANDONED_0) {
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);  // recursive by its new owner
    // Two releases: one for the abandoned wait that gave ownership and one for the recursive wait
    // above.
    EXPECT_TRUE(ReleaseMutex(mine));
    EXPECT_TRUE(ReleaseMutex(mine));
  }
  // Ends the other process's "hold". If it owned the mutex it goes without releasing, and this
  // process finds it abandoned; if this process won, the mutex was released above and the wait
  // succeeds normally.
  other.close_input();
  other.end(5s);
  EXPECT_EQ(WaitForSingleObject(mine, 1000), here == WAIT_ABANDONED_0 ? WAIT_OBJECT_0 : WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(mine));
  CloseHandle(mine);
}

TEST_F(Named, OwnerWaitsAgainAndOthersNeitherGetNorReleaseIt) {
  HANDLE mutex = CreateMutex(nullptr, TRUE, "recursive");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The mutex was created owned, so this is the second hold, and two releases are needed before
  // the second process can get it.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  {
    Peer other({"create-mutex", "recursive", "release", "wait", "0"});
    EXPECT_EQ(other.line(), "create 183");
    // 288 is ERROR_NOT_OWNER: the refused release must not lower the owner's count, as the
    // timed-out wait that follows confirms.
    EXPECT_EQ(other.line(), "release 288");
    EXPECT_EQ(other.line(), "wait 258");
  }
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  {
    Peer other({"open-mutex", "recursive", "wait", "0", "release"});
    EXPECT_EQ(other.line(), "open 0");
    EXPECT_EQ(other.line(), "wait 0");
    EXPECT_EQ(other.line(), "release 0");
  }
  CloseHandle(mutex);
}

TEST_F(Named, AutoResetWakesOneOfThreeProcessesManualResetAll) {
  for (BOOL manual : {FALSE, TRUE}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    std::string name = manual ? "manual" : "auto";
    HANDLE event = CreateEvent(nullptr, manual, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 3; ++i) {
      peers.push_back(std::make_unique<Peer>(std::vector<std::string>{"open-event", name, "wait", "800"}));
      // Shows only that the event is open in the peer, not that its wait has begun, hence the
      // pause after the loop.
      ASSERT_EQ(peers.back()->line(), "open 0");
    }
    std::this_thread::sleep_for(100ms);  // let them reach their waits
    ASSERT_TRUE(SetEvent(event));
    std::vector<std::string> waits;
    for (auto& p : peers) waits.push_back(p->line());
    EXPECT_EQ(count_of(waits, "wait 0"), manual ? 3 : 1);
    // The two processes left over report after their 800 ms, well within the 5 s that line()
    // allows.
    EXPECT_EQ(count_of(waits, "wait 258"), manual ? 0 : 2);
    CloseHandle(event);
  }
}

TEST_F(Named, AnExistingEventKeepsItsKindAndState) {
  Peer creator({"create-event", "kept", "0", "1", "hold"});  // auto reset, signalled
  ASSERT_EQ(creator.line(), "create 0");
  ASSERT_EQ(creator.line(), "holding");
  // Asks for a manual-reset, unsignalled event, the opposite of the existing one in both respects.
  // With the requested state the first wait below would time out, and with the requested kind the
  // second would succeed.
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, "kept");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // still auto reset
  CloseHandle(event);
}

TEST_F(Named, ASemaphoreCountIsSharedAndKeepsItsMaximum) {
  HANDLE pool = CreateSemaphore(nullptr, 1, 2, "pool");
  ASSERT_NE(pool, nullptr);
  {
    // The initial count 0 and maximum 5 given here are ignored, as the semaphore exists with 1 of
    // 2. The first wait takes that 1, the second times out, releasing 2 fills it up, and one more
    // fails with 298, ERROR_TOO_MANY_POSTS.
    Peer other({"create-semaphore", "pool", "0", "5", "wait", "0", "wait", "100", "release-semaphore", "2",
                "release-semaphore", "1"});
    EXPECT_EQ(other.line(), "create 183");
    EXPECT_EQ(other.line(), "wait 0");
    EXPECT_EQ(other.line(), "wait 258");
    EXPECT_EQ(other.line(), "release 0");
    EXPECT_EQ(other.line(), "release 298");  // the maximum is still 2
  }
  // Takes the two counts that the other process released; they remain although that process may be
  // gone.
  EXPECT_EQ(WaitForSingleObject(pool, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(pool, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(pool, 0), WAIT_TIMEOUT);
  CloseHandle(pool);
}

TEST_F(Named, ObjectsLiveWhileAProcessHoldsThemAndStartAfreshAfterwards) {
  {
    Peer creator({"create-event", "life", "1", "1"});  // ends at once, closing its handle
    ASSERT_EQ(creator.line(), "create 0");
    creator.end(5s);
  }
  SetLastError(0);
  EXPECT_EQ(OpenEvent(0, FALSE, "life"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The first event was manual reset and signalled. Asking for the opposite and then timing out
  // shows that none of the old state was carried over.
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, "life");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a new event with the new state
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST_F(Named, AMappingIsSharedWhileHeldAndFreshAfterAllHoldersHaveGone) {
  // A killed process cannot close anything itself, yet the mapping must be gone after it just as
  // after an orderly end.
  for (const char* first_end : {"exit", "crash"}) {
    SCOPED_TRACE(first_end);
    Peer writer({"create-mapping", "queue", "4096", "view", "0", "write", "hello", "hold"});
    ASSERT_EQ(writer.line(), "create 0");
    ASSERT_EQ(writer.line(), "view 0");
    ASSERT_EQ(writer.line(), "write 0");
    ASSERT_EQ(writer.line(), "holding");
    {
      // An existing mapping keeps its size: a larger view does not fit.
      Peer reader({"create-mapping", "queue", "65536", "view", "8192", "view", "0", "read"});
      EXPECT_EQ(reader.line(), "create 183");
      // 87 is ERROR_INVALID_PARAMETER. The reader asked for 65536 bytes, but the mapping keeps its
      // 4096, so a view of 8192 is too large; size 0 maps all of it.
      EXPECT_EQ(reader.line(), "view 87");
      EXPECT_EQ(reader.line(), "view 0");
      EXPECT_EQ(reader.line(), "read hello");
    }
    if (std::string(first_end) == "crash")
      writer.kill();
    else
      writer.close_input();
    // The last holder must be gone before `later` starts, or it would get 183 and the old content.
    writer.end(5s);
    Peer later({"create-mapping", "queue", "4096", "view", "0", "read"});
    EXPECT_EQ(later.line(), "create 0");
    EXPECT_EQ(later.line(), "view 0");
    EXPECT_EQ(later.line(), "read ");
  }
}

TEST_F(Named, AWaitOnAClosedHandleFailsWithSix) {
  HANDLE mutex = CreateMutex(nullptr, FALSE, "closed");
  HANDLE event = CreateEvent(nullptr, TRUE, TRUE, "closed-event");
  ASSERT_TRUE(CloseHandle(mutex));
  ASSERT_TRUE(CloseHandle(event));
  // The event was created signalled, so a wait that still reached it would succeed instead of
  // failing.
  for (HANDLE h : {mutex, event}) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  HANDLE list[] = {event};
  EXPECT_EQ(WaitForMultipleObjects(1, list, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Named, ANameOfAnotherKindIsRefused) {
  HANDLE mutex = CreateMutex(nullptr, FALSE, "shared-name");
  ASSERT_NE(mutex, nullptr);
  // All kinds share one set of names, so a mutex blocks an event of the same name. The peer gets
  // the same answer in another process: 6 is ERROR_INVALID_HANDLE.
  EXPECT_EQ(CreateEvent(nullptr, TRUE, FALSE, "shared-name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  Peer other({"open-event", "shared-name"});
  EXPECT_EQ(other.line(), "open 6");
  CloseHandle(mutex);
}

TEST_F(Named, AnUnprivilegedOpenerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  // Only the objects' own modes may keep the other user out, not the temporary directory.
  ::chmod(net_.c_str(), 0755);
  ::chmod((net_ / "LOCAL1").c_str(), 0755);
  ::chmod((net_ / "LOCAL1" / "ipc").c_str(), 0755);
  // This process keeps both objects open until the peers are done, so the names exist and a
  // refusal cannot mean "not found".
  HANDLE mutex = CreateMutex(nullptr, FALSE, "guarded");
  HANDLE mapping = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "guarded-map");
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(mapping, nullptr);
  const uid_t nobody = 65534;
  // 5 is ERROR_ACCESS_DENIED. The last case uses a name that does not exist yet, so it tests the
  // right to create and not the mode of an existing object.
  struct Case {
    std::vector<std::string> steps;
    const char* expected;
  } cases[] = {
      {{"open-mutex", "guarded"}, "open 5"},
      {{"create-mutex", "guarded"}, "create 5"},
      {{"open-mapping", "guarded-map"}, "open 5"},
      {{"create-event", "new-one", "1", "0"}, "create 5"},
  };
  for (auto& c : cases) {
    Peer peer(c.steps, nobody);
    EXPECT_EQ(peer.line(), c.expected) << c.steps[0];
  }
  CloseHandle(mutex);
  CloseHandle(mapping);
}

}  // namespace
