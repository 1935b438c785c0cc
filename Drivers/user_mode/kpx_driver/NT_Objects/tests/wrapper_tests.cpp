// Handles, kernel objects, security attributes, registry keys and threads of the wrapper library.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "NT_Objects.h"
#include "plat/pipes.h"
#include "plat/registry.h"
#include "plat/security_descriptor.h"
#include "plat/sync.h"
#include "test_machine.h"

using namespace std::chrono_literals;

namespace {

class Wrappers : public TestMachine {};

// Runs `body` and returns the NT_WIN32Exception it throws (file name and code), or "none".
template <class Body>
std::string thrown_by(Body body) {
  // Only NT_WIN32Exception is turned into text, for example "NT_OBJ 6". Other exceptions pass
  // through and fail the calling test.
  try {
    body();
  } catch (const NT_WIN32Exception& e) {
    return std::string(e.FileName()) + " " + std::to_string(e.Code());
  }
  return "none";
}

TEST_F(Wrappers, WaitOnAMutexWhoseOwnerEndedOwnsItAsAbandoned) {
  NT_SEC sec;
  NT_MUTAN mutex("NTOBJ_ABANDON", sec.GetAttributes(), FALSE);
  // Ownership belongs to a thread and not to a wrapper, so a thread of its own has to take the
  // mutex and end without releasing it.
  std::thread owner([] {
    NT_SEC own_sec;
    NT_MUTAN same("NTOBJ_ABANDON", own_sec.GetAttributes(), FALSE);
    ASSERT_EQ(same.Wait(1000), 1);
  });  // ends still owning it
  owner.join();
  EXPECT_EQ(mutex.Wait(2000), 0);  // abandoned: reported as 0, owned all the same
  EXPECT_EQ(mutex.Wait(0), 1);     // recursion by the owner
  // Two waits gave ownership, the abandoned one included, so two releases succeed and the third
  // finds no owner. A caller that took the 0 of an abandoned wait for a timeout would leave the
  // mutex locked.
  EXPECT_TRUE(mutex.Release());
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.Release());
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_OWNER);
}

TEST_F(Wrappers, WaitTimesOutOrThrowsOnAClosedHandle) {
  NT_EVENT event(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(event.Wait(0), 0);
  EXPECT_EQ(event.Wait(20), 0);
  event.Close();
  // Code 6 is the invalid handle error. Using a closed object thus raises an exception and cannot
  // be mistaken for a timeout, which returns 0.
  EXPECT_EQ(thrown_by([&] { event.Wait(0); }), "NT_OBJ 6");
}

TEST_F(Wrappers, AnExistingMutexIsOpenedAndTheInitialOwnerHasNoEffect) {
  NT_SEC sec;
  NT_MUTAN first("NTOBJ_SHARED", sec.GetAttributes(), FALSE);
  // Starts as true so that the check below fails unless the thread really stored its result.
  bool other_owns = true;
  std::thread other([&] {
    NT_MUTAN second("NTOBJ_SHARED", sec.GetAttributes(), TRUE);
    // Only the owner can release a mutex, so a refused release proves that asking for initial
    // ownership had no effect on the existing object.
    other_owns = second.Release() != FALSE;
  });
  other.join();
  EXPECT_FALSE(other_owns);
  EXPECT_EQ(first.Wait(0), 1);  // nobody took it
  first.Release();
}

TEST_F(Wrappers, AnExistingEventKeepsItsKindAndState) {
  NT_SEC sec;
  NT_EVENT manual("NTOBJ_EVENT", TRUE, TRUE, sec.GetAttributes());
  NT_EVENT reopened("NTOBJ_EVENT", FALSE, FALSE, sec.GetAttributes());  // asks for auto-reset, unsignalled
  // An auto-reset event would satisfy only the first of these two waits.
  EXPECT_EQ(reopened.Wait(0), 1);
  EXPECT_EQ(reopened.Wait(0), 1);  // still manual-reset and set
  // The reset goes through one wrapper and is observed through the other, which shows that both
  // refer to the same event.
  EXPECT_TRUE(reopened.Reset());
  EXPECT_EQ(manual.Wait(0), 0);
}

TEST_F(Wrappers, AnExistingMappingIsOpenedWithItsContents) {
  NT_SEC sec;
  NT_MFILE first("NTOBJ_MAP", 0, 40304, nullptr, sec.GetAttributes(), plat::PAGE_READWRITE);
  // The constructor succeeds for a new and for an existing mapping alike, and only the last error
  // tells them apart. It has to be read before another call can change it.
  EXPECT_EQ(plat::GetLastError(), 0u);
  std::strcpy(static_cast<char*>(first.MapView(plat::FILE_MAP_ALL_ACCESS, 0, 0, 0)), "queue header");
  NT_MFILE second("NTOBJ_MAP", 0, 40304, nullptr, sec.GetAttributes(), plat::PAGE_READWRITE);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ALREADY_EXISTS);
  void* view = second.MapView(plat::FILE_MAP_ALL_ACCESS, 0, 0, 0);
  EXPECT_STREQ(static_cast<char*>(view), "queue header");
  EXPECT_TRUE(second.Unmap(view));
  // The mapping itself is valid here. It is the 1 in place of a 0 that gets the view refused, with
  // code 87 for an invalid parameter.
  EXPECT_EQ(thrown_by([&] { second.MapView(plat::FILE_MAP_ALL_ACCESS, 0, 1, 0); }), "NT_MFILE 87");
}

TEST_F(Wrappers, SecurityAttributesAreForLocalSystemAndAdministratorsOnly) {
  NT_SEC sec;
  plat::SECURITY_ATTRIBUTES* attributes = sec.GetAttributes();
  // The attributes lie at the very start of the object, so its address can serve as a pointer to
  // them. A member or virtual function placed before them would break this.
  EXPECT_EQ(static_cast<void*>(attributes), static_cast<void*>(&sec));
  EXPECT_EQ(attributes->nLength, sizeof(plat::SECURITY_ATTRIBUTES));
  EXPECT_EQ(attributes->bInheritHandle, TRUE);
  EXPECT_EQ(plat::security::grant_of(attributes), plat::security::Grant::system_admins);
}

// Exit code of the peer run as the ordinary user 65534, or -1 when it did not end in time.
int peer_as_ordinary_user(const char* kind, const char* name) {
  pid_t child = ::fork();
  if (child == 0) {
    // The groups are given up before the user id, because after setuid the process no longer has
    // the right to change them. The codes 100 and 127 separate a failed switch and a failed start
    // from the peer's own results.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    ::execl(NTOBJ_PEER, NTOBJ_PEER, kind, name, static_cast<char*>(nullptr));
    // The child leaves with _exit so that it does not run the exit handlers or flush the buffers
    // it inherited from the test process.
    _exit(127);
  }
  return plat::testkit::wait_child(child, 5s);
}

TEST_F(Wrappers, AnOrdinaryUserCannotOpenWhatTheAttributesProtect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  NT_SEC sec;
  NT_MUTAN mutex("NTOBJ_PRIVATE", sec.GetAttributes(), FALSE);
  HANDLE pipe = plat::CreateNamedPipe("\\\\.\\pipe\\NTOBJ_PRIVATE", plat::PIPE_ACCESS_DUPLEX,
                                      plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE, 1, 512, 512, 0,
                                      sec.GetAttributes());
  ASSERT_NE(pipe, plat::INVALID_HANDLE_VALUE);
  // The same pipe without attributes is open to everyone: the refusal comes from the attributes.
  HANDLE open_pipe = plat::CreateNamedPipe("\\\\.\\pipe\\NTOBJ_OPEN", plat::PIPE_ACCESS_DUPLEX,
                                           plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE, 1, 512, 512, 0,
                                           nullptr);
  ASSERT_NE(open_pipe, plat::INVALID_HANDLE_VALUE);
  // This peer must succeed first. It shows that the other user can reach the machine at all, so
  // the two refusals after it are not caused by a missing file or directory.
  EXPECT_EQ(peer_as_ordinary_user("pipe", "\\\\.\\pipe\\NTOBJ_OPEN"), 0);
  EXPECT_EQ(peer_as_ordinary_user("mutex", "NTOBJ_PRIVATE"), static_cast<int>(plat::ERROR_ACCESS_DENIED));
  EXPECT_EQ(peer_as_ordinary_user("pipe", "\\\\.\\pipe\\NTOBJ_PRIVATE"), static_cast<int>(plat::ERROR_ACCESS_DENIED));
  plat::CloseHandle(pipe);
  plat::CloseHandle(open_pipe);
}

TEST_F(Wrappers, APoolHandsOutThirtyAttributesAndThenTheFirstAgain) {
  NT_SECPOOL pool;
  std::set<NT_SEC*> distinct;
  NT_SEC* first = pool.Take();
  distinct.insert(first);
  // The first object was taken before the loop, so counting from 1 to 29 brings the total to
  // thirty. A set of that size means that none was handed out twice.
  for (int i = 1; i < 30; ++i) distinct.insert(pool.Take());
  EXPECT_EQ(distinct.size(), 30u);
  EXPECT_EQ(pool.Take(), first);
}

constexpr const char* kKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL";

// Create returns 1 when it made the key and 2 when the key was already there. Open creates
// nothing, so an unknown path ends in error 2, file not found.
TEST_F(Wrappers, CreateTellsANewKeyFromAnExistingOne) {
  NT_Reg key;
  EXPECT_EQ(key.Create(kKey, plat::HKEY_LOCAL_MACHINE, "KPX Configuration", 0, plat::KEY_ALL_ACCESS, nullptr), 1u);
  NT_Reg again(kKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr);
  EXPECT_EQ(again.Create(kKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr), 2u);
  NT_Reg missing;
  EXPECT_EQ(thrown_by([&] { missing.Open("SOFTWARE\\Nobody", plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS); }),
            "NT_Reg 2");
}

// Query returns an array that the caller must free with delete[]. It appends two zero bytes so
// that the data can be read as a string even if it was stored without a terminator.
TEST_F(Wrappers, QueryReturnsTheValueWithTwoZeroBytesAndExpandsOneVariable) {
  ::setenv("windir", "/srv/windows", 1);
  ::setenv("NTOBJ_A", "a", 1);
  ::setenv("NTOBJ_B", "b", 1);
  NT_Reg key(kKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr);
  key.SetDword("Level", 0x01020304);
  key.SetValue("Name", "\\\\.\\KPX", plat::REG_SZ, 1);  // a string's size is its own
  key.SetValue("Driver", "%windir%\\system32\\kpx.sys", plat::REG_EXPAND_SZ, 0);
  key.SetValue("Plain", "no reference", plat::REG_EXPAND_SZ, 0);
  key.SetValue("Two", "%NTOBJ_A%\\%NTOBJ_B%", plat::REG_EXPAND_SZ, 0);

  DWORD type = 0, size = 0;
  char* level = key.Query("Level", &type, &size);
  EXPECT_EQ(type, plat::REG_DWORD);
  EXPECT_EQ(size, 4u);
  // The number is stored with its lowest byte first, followed by the two added zeros. The reported
  // size stays 4, so it does not count them.
  const char expected_level[6] = {4, 3, 2, 1, 0, 0};
  EXPECT_EQ(std::memcmp(level, expected_level, 6), 0);
  delete[] level;

  struct Case {
    const char* value;
    DWORD type;
    const char* text;
  } cases[] = {
      {"Name", plat::REG_SZ, "\\\\.\\KPX"},
      {"Driver", plat::REG_EXPAND_SZ, "/srv/windows\\system32\\kpx.sys"},
      {"Plain", plat::REG_EXPAND_SZ, "no reference"},
      // The name between the first and the last '%' is "NTOBJ_A%\%NTOBJ_B": no such variable.
      {"Two", plat::REG_EXPAND_SZ, "%NTOBJ_A%\\%NTOBJ_B%"},
  };
  for (const auto& c : cases) {
    // A null size pointer is accepted here. References are expanded from the process environment,
    // and a name that is not found leaves the text as it was stored.
    char* text = key.Query(c.value, &type, nullptr);
    ASSERT_NE(text, nullptr) << c.value;
    EXPECT_STREQ(text, c.text) << c.value;
    EXPECT_EQ(type, c.type) << c.value;
    delete[] text;
  }
  EXPECT_EQ(thrown_by([&] { key.Query("Missing", &type, &size); }), "NT_Reg 2");
}

// The type must be REG_DWORD and the data at least four bytes long. "Long" holds eight bytes, of
// which the first four, 10 20 00 00, give 0x2010 and the rest are ignored. A missing value is an
// ordinary FALSE here, whereas Query throws for it.
TEST_F(Wrappers, QueryDwordTakesOnlyDwordsOfAtLeastFourBytes) {
  NT_Reg key(kKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr);
  const BYTE eight[8] = {0x10, 0x20, 0, 0, 9, 9, 9, 9};
  key.SetDword("Number", 455);
  key.SetValue("Long", eight, plat::REG_DWORD, sizeof eight);
  key.SetValue("Short", eight, plat::REG_DWORD, 2);
  key.SetValue("Text", "400", plat::REG_SZ, 0);
  key.SetValue("Blob", eight, plat::REG_BINARY, 1);
  key.SetValue("Empty", eight, plat::REG_BINARY, 0);
  struct Case {
    const char* value;
    BOOL found;
    DWORD number;
  } cases[] = {{"Number", TRUE, 455},  {"Long", TRUE, 0x2010}, {"Short", FALSE, 77}, {"Text", FALSE, 77},
               {"Blob", FALSE, 77},    {"Empty", FALSE, 77},   {"Missing", FALSE, 77}};
  for (const auto& c : cases) {
    // The 77 must survive a failed query, so callers can put a default in the variable before they
    // ask.
    DWORD number = 77;
    EXPECT_EQ(key.QueryDword(c.value, &number), c.found) << c.value;
    EXPECT_EQ(number, c.number) << c.value;
  }
}

// Both the name and the data are new arrays that pass to the caller. The end of the values is not
// a null result but an exception with code 259, so a loop over the values has to catch it.
TEST_F(Wrappers, EnumerateHandsOverNameAndDataUntilTheEnd) {
  NT_Reg key(kKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr);
  key.SetDword("Only", 7);
  char* name = nullptr;
  DWORD type = 0, size = 0;
  char* data = key.Enumerate(0, &name, &type, &size);
  EXPECT_STREQ(name, "Only");
  EXPECT_EQ(type, plat::REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(data[0], 7);
  delete[] name;
  delete[] data;
  EXPECT_EQ(thrown_by([&] { key.Enumerate(1, &name, &type, &size); }), "NT_Reg 259");
}

// Atomic because the started thread increments it while the test's thread resets and reads it.
std::atomic<int> g_ran{0};
DWORD count_run(void*) {
  ++g_ran;
  return 42;
}

// The thread starts with a suspend count of 1. The two suspensions return the counts before them,
// 1 and 2, and leave it at 3, so a single resume would not be enough.
TEST_F(Wrappers, ResumeUntilRunningUndoesEverySuspension) {
  g_ran = 0;
  NT_THRED thread(count_run, nullptr, plat::CREATE_SUSPENDED, 0, nullptr);
  EXPECT_NE(thread.GetId(), 0u);
  EXPECT_EQ(thread.Suspend(), 1u);
  EXPECT_EQ(thread.Suspend(), 2u);
  // The timeout shows that the thread has not run yet.
  EXPECT_EQ(thread.Wait(20), 0);
  EXPECT_EQ(thread.Resume(TRUE), 1u);  // three resumes: 3, 2, 1
  EXPECT_EQ(thread.Wait(5000), 1);
  EXPECT_EQ(g_ran.load(), 1);
  DWORD code = 0;
  // The exit code is meaningful only after the wait has confirmed the end; a running thread would
  // report that it is still active.
  EXPECT_TRUE(plat::GetExitCodeThread(thread.GetHandle(), &code));
  EXPECT_EQ(code, 42u);
}

TEST_F(Wrappers, AFailedThreadCreationThrows) {
  // Makes the next creation fail once. Its code, 8, has to appear in the exception.
  plat::threads::inject_creation_failures(1, plat::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(thrown_by([] { NT_THRED thread(count_run, nullptr, 0, 0, nullptr); }), "NT_THRED 8");
}

// A catch site of the library's form: one clause for the library's exceptions, one for anything.
struct SiteState {
  // The pointers refer to objects in the test's own frame, so the thread has to end before the
  // test returns.
  NT_MUTAN* role = nullptr;
  NT_EVENT* blocker = nullptr;
  NT_EVENT* ready = nullptr;
  std::atomic<bool> swallowed{false};
};

// Takes the mutex before it signals, so whoever sees the signal knows that the mutex is owned. The
// blocker is never set and the loop has no exit, which leaves termination as the only way out.
DWORD catching_site(void* raw) {
  auto* state = static_cast<SiteState*>(raw);
  state->role->Wait(plat::INFINITE);
  state->ready->Set();
  for (;;) {
    try {
      state->blocker->Wait(plat::INFINITE);
    } catch (Exception&) {
      state->swallowed = true;
    } catch (...) {
      // Terminating a thread can unwind its stack through this clause. The unwinding has to go on,
      // so this line comes before any handling; otherwise the loop would swallow it and carry on.
      PLAT_RETHROW_FORCED_UNWIND();
      state->swallowed = true;
    }
  }
}

TEST_F(Wrappers, ATerminatedThreadPassesItsCatchSitesAndLeavesItsMutexAbandoned) {
  NT_SEC sec;
  NT_MUTAN role("NTOBJ_ROLE", sec.GetAttributes(), FALSE);
  NT_EVENT blocker(nullptr, TRUE, FALSE, nullptr);
  NT_EVENT ready(nullptr, TRUE, FALSE, nullptr);
  SiteState state;
  state.ready = &ready;
  // The thread works through a wrapper of its own for the same name, while the test later waits on
  // the first one.
  NT_MUTAN thread_role("NTOBJ_ROLE", sec.GetAttributes(), FALSE);
  state.role = &thread_role;
  state.blocker = &blocker;
  NT_THRED thread(catching_site, &state, 0, 0, nullptr);
  // Terminating earlier could hit the thread before it owns the mutex, and nothing would then be
  // abandoned.
  ASSERT_EQ(ready.Wait(5000), 1);
  EXPECT_TRUE(thread.Terminate(9));
  ASSERT_EQ(thread.Wait(5000), 1);
  DWORD code = 0;
  plat::GetExitCodeThread(thread.GetHandle(), &code);
  EXPECT_EQ(code, 9u);
  EXPECT_FALSE(state.swallowed.load());
  // The 0 could also mean a timeout, but the thread has ended, so a mutex it owned can be taken at
  // once.
  EXPECT_EQ(role.Wait(2000), 0);  // abandoned, now ours
  role.Release();
}

}  // namespace
