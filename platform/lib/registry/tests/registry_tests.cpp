/*
 * Drives the Win32-shaped registry calls and the settings helpers against real database files in a
 * temporary net of two machines. The fixture is built anew for each test, so keys made in one are
 * not there in the next. A test typically gets a handle from create(), fills the key through
 * set_sz() or set_dword(), and reads it back by query, by enumeration or through the helpers that
 * take a machine's root. Tests with several processes fork children that report through their exit
 * codes, since a failed expectation inside a child would not reach the parent's results.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plat/machine.h"
#include "plat/registry.h"
#include "plat/security.h"
#include "plat/testing/temp_machine.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

// A temporary net with the local machine LOCAL and a second machine REMOTE.
class Registry : public ::testing::Test {
 protected:
  // Makes the missing keys on the way to path as well as the last one, and leaves closing the
  // handle to the caller. It uses EXPECT because ASSERT can only return from a void function;
  // after a failure the test goes on with whatever the call left in key.
  static HKEY create(HKEY parent, const char* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyEx(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                             nullptr, &key, disposition),
              ERROR_SUCCESS)
        << path;
    return key;
  }
  // Stores the text with its NUL, so "0123456789" takes 11 bytes of data. A failed ASSERT here
  // leaves only this helper, and the calling test goes on.
  static void set_sz(HKEY key, const char* name, const std::string& text) {
    ASSERT_EQ(RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
  }
  // Stores the four bytes of v in the host's byte order; queries copy them back into a DWORD the
  // same way.
  static void set_dword(HKEY key, const char* name, DWORD v) {
    ASSERT_EQ(RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
              ERROR_SUCCESS);
  }

  // Readable by the unprivileged children of the access tests.
  testkit::TempNet net_{"LOCAL", {"REMOTE"}, {.reachable_by_others = true}};
};

// Runs fn in a child process and gives its exit code (the child is killed after 30 s).
int in_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  // _exit ends the child without running the exit handlers or flushing the stdio buffers it copied
  // from the parent, and keeps it from going on with the rest of the test. Only the low 8 bits of
  // the result reach the parent.
  if (pid == 0) _exit(fn());
  return testkit::wait_child(pid, std::chrono::seconds(30));
}

// Runs each fn in a child process of its own and lets them all start at one moment, once every
// child is there; gives their exit codes (a child is killed after 30 s, one left waiting to start
// exits with 125 after 30 s). The children are forked from this thread while it is the process's
// only one: a child gets a copy of every lock another thread held at the fork (the sanitizers'
// allocator has no fork handling), and could wait on it for ever.
std::vector<int> in_children_at_once(const std::vector<std::function<int()>>& fns) {
  int gate[2];
  // Without the pipe nothing is run. The result still has one entry for each fn, and -1 differs
  // from the 0 that callers expect.
  if (pipe(gate) != 0) return std::vector<int>(fns.size(), -1);
  std::vector<pid_t> pids;
  for (const auto& fn : fns) {
    pid_t pid = fork();
    if (pid == 0) {
      // The gate opens when the parent closes its end and the pipe reads as ended.
      close(gate[1]);
      // Nothing is written to the pipe. Poll reports a hang-up even when only POLLIN is asked for,
      // so it returns 1 once the last write end is closed. A child that kept its own copy of that
      // end would hold the gate shut for itself and the others.
      pollfd gate_open{gate[0], POLLIN, 0};
      int ready;
      // A signal only interrupts the wait; it starts again with a full 30 s.
      while ((ready = poll(&gate_open, 1, 30000)) < 0 && errno == EINTR) {
      }
      // A result of 0 is a timeout and a negative one a failed poll; both give 125 without running
      // fn.
      _exit(ready == 1 ? fn() : 125);
    }
    // A failed fork is kept as -1, so that the exit codes stay in the order of fns.
    pids.push_back(pid);
  }
  // A child that has not run yet still holds its inherited write end, so the pipe ends only after
  // the parent and the slowest child have both closed theirs. That is what makes the start common
  // to all.
  close(gate[1]);
  close(gate[0]);
  std::vector<int> codes;
  for (pid_t pid : pids) codes.push_back(pid < 0 ? -1 : testkit::wait_child(pid, std::chrono::seconds(30)));
  return codes;
}

TEST_F(Registry, CreateOpensIntermediateKeysAndReportsDisposition) {
  DWORD disposition = 0;
  // None of the three keys exists yet, and the disposition speaks for the last one.
  HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zarvel\\Agent", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);

  // Lookups go by the folded name, so this spelling reaches the same three keys and makes nothing.
  key = create(HKEY_LOCAL_MACHINE, "software\\ZARVEL\\agent", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);

  HKEY opened = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Zarvel", 0, KEY_READ, &opened), ERROR_SUCCESS);
  HKEY child = nullptr;
  EXPECT_EQ(RegOpenKeyEx(opened, "AGENT", 0, KEY_READ, &child), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyEx(opened, "Missing", 0, KEY_READ, &child), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The open of AGENT had put a handle in child, so a null here shows that the failed open cleared
  // its output.
  EXPECT_EQ(child, nullptr);

  char name[64];
  ASSERT_EQ(RegEnumKey(HKEY_LOCAL_MACHINE, 0, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "SOFTWARE");  // spelled as first created
  EXPECT_EQ(RegCloseKey(opened), ERROR_SUCCESS);
  // A closed handle and a made-up one are both answered with an error code, so closing twice does
  // no harm to the caller.
  EXPECT_EQ(RegCloseKey(opened), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, ValuesRoundTripWithTheirTypesAndSizeRules) {
  HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test");
  // The lengths are given because a std::string built from the bare literal would stop at the
  // first NUL. "hello" with its NUL is 6 bytes; the list holds "a" and "bc", each with a NUL, and
  // one more NUL that ends the list, also 6.
  const std::string sz("hello\0", 6), expand("%PATH%\0", 7), multi("a\0bc\0\0", 6);
  const DWORD dword = 0x12345678;
  struct Case { const char* name; DWORD type; std::string bytes; };
  const Case cases[] = {
      {"Text", REG_SZ, sz},
      {"Expand", REG_EXPAND_SZ, expand},
      {"Blob", REG_BINARY, std::string("\x01\x00\xff", 3)},
      {"Number", REG_DWORD, std::string(reinterpret_cast<const char*>(&dword), 4)},
      {"List", REG_MULTI_SZ, multi},
      {"", REG_SZ, std::string("default\0", 8)},
      {"Empty", REG_BINARY, std::string()},
  };
  // All values are written before the first is read, so a value that overwrote another under a
  // different name would show up in the second loop.
  for (const auto& c : cases) {
    ASSERT_EQ(RegSetValueEx(key, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                            static_cast<DWORD>(c.bytes.size())),
              ERROR_SUCCESS);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD type = 0, size = 0;
    // With no data buffer the call succeeds and reports only the type and the size needed.
    ASSERT_EQ(RegQueryValueEx(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.bytes.size());
    // An empty value has no buffer that is one byte too small, so this check does not apply to it.
    if (!c.bytes.empty()) {
      std::vector<BYTE> small(c.bytes.size() - 1);
      DWORD small_size = static_cast<DWORD>(small.size());
      // For the 3 bytes of "Blob" the buffer holds 2: the call refuses, and small_size goes from 2
      // to the 3 that are needed.
      EXPECT_EQ(RegQueryValueEx(key, c.name, nullptr, &type, small.data(), &small_size), ERROR_MORE_DATA);
      EXPECT_EQ(small_size, c.bytes.size());
    }
    // The filler makes bytes that the call did not write differ from the expected ones. The buffer
    // is larger than every value, so size must come back as the value's own length, down to 0 for
    // "Empty".
    std::vector<BYTE> buffer(64, 0xAA);
    size = static_cast<DWORD>(buffer.size());
    ASSERT_EQ(RegQueryValueEx(key, c.name, nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), size), c.bytes);
  }
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(key, "Nope", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A NULL name is the key's default value.
  size = 0;
  EXPECT_EQ(RegQueryValueEx(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // The 7 letters of "default" and the NUL, stored above under the empty name.
  EXPECT_EQ(size, 8u);
  RegCloseKey(key);
}

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
  HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Case");
  set_dword(key, "MixedName", 1);
  set_dword(key, "MIXEDNAME", 2);  // the same value
  DWORD v = 0, size = sizeof v;
  ASSERT_EQ(RegQueryValueEx(key, "mixedname", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);
  char name[32];
  DWORD chars = sizeof name;
  ASSERT_EQ(RegEnumValue(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // The second write changed the number to 2 but not the name, as set_value() updates an existing
  // row without touching its name column.
  EXPECT_STREQ(name, "MixedName");
  chars = sizeof name;
  // Index 1 is already past the end, so the two spellings made one value and not two.
  EXPECT_EQ(RegEnumValue(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // Folding is ASCII only: other bytes of UTF-8 names are compared as they are.
  set_dword(key, "\xC3\x84", 3);
  // The two names are the UTF-8 bytes of a capital and a small a with umlaut. fold() changes only
  // 'A' to 'Z', so 0x84 and 0xA4 stay different and the lookup misses.
  size = sizeof v;
  EXPECT_EQ(RegQueryValueEx(key, "\xC3\xA4", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(Registry, EnumerationIsInFoldedNameOrderWithEndAndShortBufferRules) {
  HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Enum");
  // By plain byte order "GAMMA" would come before "beta", because capitals sort before small
  // letters. The order expected below therefore shows that sorting uses the folded names.
  for (const char* sub : {"beta", "Alpha", "GAMMA"}) RegCloseKey(create(key, sub));
  for (const char* value : {"zeta", "Eta", "theta"}) set_sz(key, value, "0123456789");

  std::vector<std::string> keys, values;
  char name[16];
  for (DWORD i = 0;; ++i) {
    LONG rc = RegEnumKey(key, i, name, sizeof name);
    // The end of the list is the only normal way out of the loop; the ASSERT after it stops the
    // test on any other error, which would otherwise repeat for ever.
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    keys.push_back(name);
  }
  for (DWORD i = 0;; ++i) {
    // chars goes in as the buffer's size and comes out as the name's length without the NUL, so it
    // has to be set again for each call. After "Eta" it is 3, too small for "theta".
    DWORD chars = sizeof name;
    LONG rc = RegEnumValue(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(chars, std::strlen(name));
    values.push_back(name);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "GAMMA"}));
  EXPECT_EQ(values, (std::vector<std::string>{"Eta", "theta", "zeta"}));

  // "Alpha" needs 6 characters with its NUL; "theta" likewise.
  EXPECT_EQ(RegEnumKey(key, 0, name, 5), ERROR_MORE_DATA);
  EXPECT_EQ(RegEnumKey(key, 0, name, 6), ERROR_SUCCESS);
  // Room for the five letters of "theta" but not for the NUL.
  DWORD chars = 5;
  EXPECT_EQ(RegEnumValue(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  chars = sizeof name;
  BYTE data[4];
  DWORD data_size = sizeof data;
  // The name fits this time, but 4 bytes cannot take the data. The call reports the 11 bytes
  // needed: ten digits and the NUL.
  EXPECT_EQ(RegEnumValue(key, 1, name, &chars, nullptr, nullptr, data, &data_size), ERROR_MORE_DATA);
  EXPECT_EQ(data_size, 11u);

  DWORD sub_keys = 0, max_sub = 0, nvalues = 0, max_name = 0, max_data = 0;
  ASSERT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, &sub_keys, &max_sub, nullptr, &nvalues,
                            &max_name, &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 3u);
  // Name lengths are counted without a NUL, so "Alpha" and "GAMMA" give 5, while the data length
  // below includes the stored NUL and gives 11.
  EXPECT_EQ(max_sub, 5u);
  EXPECT_EQ(nvalues, 3u);
  EXPECT_EQ(max_name, 5u);
  EXPECT_EQ(max_data, 11u);
  RegCloseKey(key);
}

TEST_F(Registry, DeletesValuesAndLeafKeysOnly) {
  HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Leaf");
  set_dword(key, "V", 1);
  EXPECT_EQ(RegDeleteValue(key, "v"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(key, "v"), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "software\\del\\LEAF"), ERROR_SUCCESS);
  // The handle still open on the deleted key sees it gone.
  EXPECT_EQ(RegSetValueEx(key, "V", 0, REG_BINARY, nullptr, 0), ERROR_KEY_DELETED);
  HKEY again = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Leaf", 0, KEY_READ, &again),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  // A key created again under the same name is a new, empty key.
  key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Leaf");
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(key, "V", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(Registry, OtherTopLevelTreesAreKeptApart) {
  // Each tree hangs below a top row with its own id (1, -2 or -3), and a lookup starts from that
  // id, so equal paths in two trees do not meet.
  HKEY app = create(HKEY_CURRENT_USER, "Software\\App");
  set_dword(app, "V", 1);
  RegCloseKey(app);
  RegCloseKey(create(HKEY_CLASSES_ROOT, ".zrv"));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\App", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "Software", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  char name[32];
  // The keys made above are in the other two trees. The top rows have parent 0 and not 1, so they
  // are not listed as subkeys of HKEY_LOCAL_MACHINE either.
  EXPECT_EQ(RegEnumKey(HKEY_LOCAL_MACHINE, 0, name, sizeof name), ERROR_NO_MORE_ITEMS);
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "software\\app", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD v = 0, size = sizeof v;
  EXPECT_EQ(RegQueryValueEx(key, "V", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  RegCloseKey(key);
  // A predefined handle was not opened by the caller, and closing it still succeeds.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  EXPECT_EQ(RegConnectRegistry("REMOTE", HKEY_CURRENT_USER, &key), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, ConnectsToAnotherMachineByName) {
  HKEY remote = nullptr;
  // The machine's name is taken with its leading backslashes and in any case.
  ASSERT_EQ(RegConnectRegistry("\\\\remote", HKEY_LOCAL_MACHINE, &remote), ERROR_SUCCESS);
  HKEY key = create(remote, "SOFTWARE\\Where");
  set_sz(key, "Name", "remote");
  RegCloseKey(key);
  // Reading straight from REMOTE's root shows which database received the key; the failed open
  // below shows that LOCAL's did not.
  EXPECT_EQ(registry::read_string(net_.root("REMOTE"), "software\\where", "name"), "remote");
  HKEY local = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Where", 0, KEY_READ, &local),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(remote), ERROR_SUCCESS);

  // Starts as something other than null, so that the null checked below must have been written by
  // the failed call.
  HKEY none = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegConnectRegistry("NOSUCH", HKEY_LOCAL_MACHINE, &none), ERROR_BAD_NETPATH);
  EXPECT_EQ(none, nullptr);
  HKEY self = nullptr;
  // A null machine name means the local one.
  ASSERT_EQ(RegConnectRegistry(nullptr, HKEY_LOCAL_MACHINE, &self), ERROR_SUCCESS);
  RegCloseKey(self);
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  // Made before the fork, so both writers find the key and work below the same one.
  RegCloseKey(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared"));
  constexpr int kWrites = 150;
  auto writer = [](char tag) {
    // tag is copied because the inner function runs after the outer one has returned and its
    // parameter is gone. The exit codes 1 to 4 tell which step failed.
    return [tag] {
      HKEY key = nullptr;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &key)) return 1;
      for (int i = 0; i < kWrites; ++i) {
        std::string name = std::string(1, tag) + std::to_string(i);
        DWORD v = static_cast<DWORD>(i);
        // The value and the subkey share a name such as "a17"; they are kept in separate tables,
        // so they do not clash.
        if (RegSetValueEx(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4)) return 2;
        HKEY sub = nullptr;
        if (RegCreateKey(key, name.c_str(), &sub)) return 3;
        RegCloseKey(sub);
        DWORD read = 0, size = 4;
        if (RegQueryValueEx(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size) ||
            read != v)
          return 4;
      }
      return 0;
    };
  };
  // The tags keep the two sets of names apart, so every row of either writer must survive. Both
  // write below one key, which makes them contend for the database's write lock.
  EXPECT_EQ(in_children_at_once({writer('a'), writer('b')}), (std::vector<int>{0, 0}));

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD sub_keys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, &values,
                            nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // 300 in all: a0 to a149 and b0 to b149.
  EXPECT_EQ(sub_keys, 2u * kWrites);
  EXPECT_EQ(values, 2u * kWrites);
  RegCloseKey(key);
}

TEST_F(Registry, ThreadsShareTheMachine) {
  std::vector<std::thread> threads;
  // The threads only count what goes wrong; the total is checked once all of them are joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 40; ++i) {
        HKEY key = nullptr;
        // Each thread has its own last key, so what it reads back can only be its own write. The
        // keys above it are shared, so the first round also has threads racing to create
        // "SOFTWARE" and "Threads".
        std::string path = "SOFTWARE\\Threads\\T" + std::to_string(t);
        if (RegCreateKey(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) {
          ++failures;
          continue;
        }
        DWORD v = static_cast<DWORD>(i), read = 0, size = 4;
        if (RegSetValueEx(key, "N", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) ||
            RegQueryValueEx(key, "N", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size) ||
            read != v)
          ++failures;
        RegCloseKey(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(Registry, UnprivilegedCallersReadButMayNotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded");
  set_sz(key, "Name", "kept");
  RegCloseKey(key);

  // Repeats the same checks as an unprivileged user. Codes from 100 up mean that a step the others
  // depend on failed; smaller ones count the failed checks. The flag changes only what is
  // expected, not the identity.
  auto as_nobody = [](bool in_admin_group) {
    return in_child([in_admin_group] {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 100;
      int failures = 0;
      HKEY k = nullptr;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded", 0, KEY_READ, &k) != ERROR_SUCCESS)
        return 101;
      char text[16];
      DWORD size = sizeof text;
      if (RegQueryValueEx(k, "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) ||
          std::strcmp(text, "kept") != 0)
        return 102;
      LONG want = in_admin_group ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
      if (RegSetValueEx(k, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2) !=
          ERROR_ACCESS_DENIED)  // the handle was opened for reading only
        ++failures;
      RegCloseKey(k);
      HKEY w = nullptr;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded", 0, KEY_WRITE, &w) != want) ++failures;
      RegCloseKey(w);
      // RegOpenKey takes no access argument and is expected to be granted or refused like the open
      // for writing above.
      if (RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded", &w) != want) ++failures;
      RegCloseKey(w);
      // Only read access is asked for, but making the key is itself a write, so the caller still
      // needs the right to write.
      if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded\\New", 0, nullptr, 0, KEY_READ,
                         nullptr, &w, nullptr) != want)
        ++failures;
      RegCloseKey(w);
      // A predefined handle was not opened with a chosen access, so here the caller's own rights
      // decide.
      if (RegSetValueEx(HKEY_LOCAL_MACHINE, "Top", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2) !=
          want)
        ++failures;
      // Refused either way: to others, and to administrators because the key has a subkey now.
      if (RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded") != ERROR_ACCESS_DENIED) ++failures;
      return failures;
    });
  };
  // Must run before AdminGroup is set below, while group 65534 gives no rights.
  EXPECT_EQ(as_nobody(false), 0);

  // The machine's admin group makes its members administrators.
  key = create(HKEY_LOCAL_MACHINE, settings::kKey);
  set_sz(key, "AdminGroup", "nogroup");
  RegCloseKey(key);
  if (getgrnam("nogroup") == nullptr) GTEST_SKIP() << "host has no group nogroup";
  // The database must be writable by the group for its members to write.
  for (const char* f : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
    std::error_code ec;
    // The -wal and -shm files count as much as the database, since a writer in WAL mode writes to
    // all three. A file that is not there is skipped.
    fs::path p = net_.root() / f;
    if (!fs::exists(p, ec)) continue;
    ASSERT_EQ(chown(p.c_str(), 0, 65534), 0);
    fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
  }
  // SQLite may also need to create files beside the database, which takes write access to the
  // directory.
  fs::permissions(net_.root(), fs::perms::others_all, fs::perm_options::add);
  EXPECT_EQ(as_nobody(true), 0);
}

// Another process's writer holds the database's write lock for as long as it likes: opening keys
// (also create-or-open of keys that are all there, with full access), reading values and reading
// settings never wait for it; only making something does.
TEST_F(Registry, ReadsAndOpensOfExistingKeysNeverTakeTheWriteLock) {
  HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service\\Configuration\\K20");
  set_dword(key, "Door", 7);
  RegCloseKey(key);
  sqlite3* writer = nullptr;
  // A plain SQLite connection beside the store's own; its locks conflict with the store's as those
  // of another process would.
  ASSERT_EQ(sqlite3_open((net_.root() / "registry.db").c_str(), &writer), SQLITE_OK);
  // IMMEDIATE takes the write lock now and not at the first write. In WAL mode readers can go on
  // meanwhile.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  DWORD disposition = 0;
  // Asks to create with full access, yet every key is there. Were a write transaction begun before
  // looking, this call would run into the lock held by writer.
  key = create(HKEY_LOCAL_MACHINE, "software\\veltro\\orvanta\\zarvel\\service\\configuration\\k20", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  DWORD value = 0, size = sizeof value, type = 0;
  EXPECT_EQ(RegQueryValueEx(key, "DOOR", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  HKEY opened = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Veltro", 0, KEY_ALL_ACCESS, &opened), ERROR_SUCCESS);
  RegCloseKey(opened);
  EXPECT_EQ(registry::read_dword(net_.root(), "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service\\Configuration\\K20", "door"),
            7u);
  RegCloseKey(key);

  ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
}

// Opens remember the keys they walked only while the database is unchanged: opening a path again
// finds the key deleted, or the one made again in its place, by this process or another.
TEST_F(Registry, AnOpenFindsWhatBecameOfAPathSinceItsLastOpen) {
  constexpr const char* kPath = "SOFTWARE\\Zarvel\\Service\\Leaf";
  // Deletes the key and, if asked, makes it again with V set to 2. Its result serves as the
  // child's exit code as well as a direct return value.
  auto change = [&](bool made_again) {
    if (RegDeleteKey(HKEY_LOCAL_MACHINE, kPath) != ERROR_SUCCESS) return 1;
    if (made_again) {
      HKEY key = nullptr;
      DWORD two = 2;
      if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ||
          RegSetValueEx(key, "V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), sizeof two))
        return 2;
      RegCloseKey(key);
    }
    return 0;
  };
  struct Case {
    const char* what;
    bool by_another_process, made_again;
  };
  for (const Case& c : {Case{"deleted here", false, false}, Case{"made again here", false, true},
                        Case{"deleted by another process", true, false},
                        Case{"made again by another process", true, true}}) {
    SCOPED_TRACE(c.what);
    HKEY key = create(HKEY_LOCAL_MACHINE, kPath);
    // 1 marks the first key, and change() gives its successor 2, so the value read at the end
    // tells which of them was opened.
    set_dword(key, "V", 1);
    RegCloseKey(key);
    // The other process is forked before this one opens the path (connections are opened anew
    // after a fork), and goes on once the open is done and the gate is closed.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t pid = -1;
    if (c.by_another_process) {
      pid = fork();
      if (pid == 0) {
        close(gate[1]);
        pollfd gate_open{gate[0], POLLIN, 0};
        _exit(poll(&gate_open, 1, 30000) == 1 ? change(c.made_again) : 125);
      }
      ASSERT_GT(pid, 0);
    }
    // The parent keeps only the write end, whose closing is the signal.
    close(gate[0]);
    // This open gives the store the chance to remember the path and its key id; the open after the
    // change must not be answered from that.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPath, 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // The child starts its change only now, after the path has been walked here.
    close(gate[1]);
    ASSERT_EQ(c.by_another_process ? testkit::wait_child(pid, std::chrono::seconds(30)) : change(c.made_again), 0);

    // The commit of the change moved the database's data version, which makes find_path() drop its
    // remembered paths and walk again.
    LONG opened = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kPath, 0, KEY_READ, &key);
    if (!c.made_again) {
      EXPECT_EQ(opened, ERROR_FILE_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(opened, ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueEx(key, "V", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
    RegCloseKey(key);
    // Leaves no leaf behind, so the next case starts with a newly created key.
    ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, kPath), ERROR_SUCCESS);
  }
}

// A key's last write time is when it, a subkey or one of its values was last written, as
// RegQueryInfoKey and the parent's RegEnumKeyEx both report it.
TEST_F(Registry, AKeysWriteTimeFollowsItsValues) {
  // Gives the present in 100 ns units, shifted by a constant to the scale of the reported times.
  // It is cut to whole units like the store's own clock, so a write in the same unit still passes
  // the bounds below.
  auto file_time_now = [] {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100) +
           116444736000000000ull;
  };
  auto written = [](HKEY key) {
    std::uint64_t time = 0;
    EXPECT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &time),
              ERROR_SUCCESS);
    return time;
  };
  HKEY parent = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Times");
  HKEY key = create(parent, "Leaf");
  // The steps insert, overwrite and delete a value. After the first two, the time comes from the
  // value's own row, as info() takes the later of the key's time and its values' times. After the
  // delete that row is gone, so delete_value() has to touch the key itself.
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    std::uint64_t before = file_time_now();
    if (step == 0) set_dword(key, "V", 1);
    if (step == 1) set_dword(key, "v", 2);  // the same value again
    if (step == 2) {
      ASSERT_EQ(RegDeleteValue(key, "V"), ERROR_SUCCESS);
    }
    std::uint64_t time = written(key);
    EXPECT_GE(time, before);
    EXPECT_LE(time, file_time_now());
    char name[16];
    DWORD chars = sizeof name;
    std::uint64_t listed = 0;
    ASSERT_EQ(RegEnumKeyEx(parent, 0, name, &chars, nullptr, nullptr, nullptr, &listed), ERROR_SUCCESS);
    EXPECT_EQ(listed, time);
  }
  RegCloseKey(key);
  RegCloseKey(parent);
}

TEST_F(Registry, KeyCreationCanBeMadeToFailForTests) {
  HKEY platform = create(HKEY_LOCAL_MACHINE, settings::kKey);
  // The written NUL ends the one string and the literal's own NUL ends the list, so sizeof gives
  // 16 letters and separators plus 2.
  const char list[] = "SOFTWARE\\Blocked\0";
  ASSERT_EQ(RegSetValueEx(platform, settings::kFailCreateKeys, 0, REG_MULTI_SZ,
                          reinterpret_cast<const BYTE*>(list), sizeof list),
            ERROR_SUCCESS);
  RegCloseKey(platform);
  HKEY key = nullptr;
  // The blocked name is a parent of the key asked for and is spelled in another case; both still
  // match.
  EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "software\\blocked\\Deeper", &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
      << "nothing of the failed path is left behind";
  // The entry matches whole names: "BlockedNot" only begins with the same letters and is created.
  RegCloseKey(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\BlockedNot"));
}

TEST_F(Registry, HelpersReadSettingsAndNeverCreateADatabase) {
  // REMOTE has no database yet, so the fallbacks come back, and asking must not make the file.
  EXPECT_EQ(settings::get_dword(net_.root("REMOTE"), "Port", 1500), 1500u);
  EXPECT_EQ(settings::get_string(net_.root("REMOTE"), "AdminGroup", "zarvel-admin"), "zarvel-admin");
  EXPECT_FALSE(fs::exists(net_.root("REMOTE") / "registry.db"));

  HKEY key = create(HKEY_LOCAL_MACHINE, settings::kKey);
  set_dword(key, "Port", 4711);
  set_sz(key, "Mode", "headless");
  const char unterminated[] = {'o', 'n', 'e', '\0', 't', 'w', 'o'};  // no final NULs
  ASSERT_EQ(RegSetValueEx(key, "List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(unterminated),
                          sizeof unterminated),
            ERROR_SUCCESS);
  RegCloseKey(key);
  fs::path local = net_.root();
  EXPECT_EQ(settings::get_dword(local, "port", 1500), 4711u);
  EXPECT_EQ(settings::get_dword(local, "Mode", 7), 7u);  // wrong type gives the fallback
  EXPECT_EQ(settings::get_string(local, "MODE", ""), "headless");
  // The stored list is the 7 bytes of "one", a NUL and "two". The end of the data closes the last
  // string, so "two" is not lost.
  EXPECT_EQ(registry::read_multi_sz(local, settings::kKey, "List"),
            (std::vector<std::string>{"one", "two"}));
}

// A setting that guards something must not read as "missing" while the database fails.
TEST_F(Registry, HelpersReportADatabaseThatCannotBeReadAsAnError) {
  HKEY key = create(HKEY_LOCAL_MACHINE, settings::kKey);
  set_dword(key, "Port", 4711);
  RegCloseKey(key);
  fs::path local = net_.root();
  // Starts at a value that is neither expected result, so the 0 below must have been written by
  // the call.
  LONG error = -1;
  EXPECT_EQ(registry::read_dword(local, settings::kKey, "Port", &error), 4711u);
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(registry::read_dword(local, settings::kKey, "Absent", &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  // A value of the wrong type is reported like a missing one, not as a failure of the database.
  EXPECT_FALSE(registry::read_string(local, settings::kKey, "Port", &error));  // another type
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

  // The database replaced by a file that is none.
  for (const char* f : {"registry.db-wal", "registry.db-shm"}) fs::remove(local / f);
  // The 8192 letters have no SQLite header. Writing a new file and renaming it into place changes
  // the inode, by which Store::get() notices that its cached connection no longer belongs to this
  // path.
  std::ofstream(local / "registry.db.new") << std::string(8192, 'x');
  fs::rename(local / "registry.db.new", local / "registry.db");
  auto failed = [](LONG e) { return e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND; };
  // Set back to success before each call, so an error left by the call before cannot satisfy the
  // check.
  error = 0;
  EXPECT_FALSE(registry::read_dword(local, settings::kKey, "Port", &error));
  EXPECT_TRUE(failed(error)) << error;
  error = 0;
  EXPECT_FALSE(registry::read_string(local, settings::kKey, "Mode", &error));
  EXPECT_TRUE(failed(error)) << error;
  error = 0;
  EXPECT_FALSE(registry::read_multi_sz(local, settings::kKey, "List", &error));
  EXPECT_TRUE(failed(error)) << error;
  error = 0;
  // The caller still gets the fallback, and only error tells it apart from a setting that is
  // absent.
  EXPECT_EQ(settings::get_dword(local, "Port", 1500, &error), 1500u);
  EXPECT_TRUE(failed(error)) << error;
}

TEST_F(Registry, AMachineMadeAnewStartsWithAnEmptyRegistry) {
  RegCloseKey(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old"));
  fs::remove_all(net_.root());
  machine::create_layout(net_.root());
  HKEY key = nullptr;
  // The cached connection may still hold the removed file open and could go on finding the old key
  // in it. Store::get() looks at the path each time and drops a connection whose file is gone or
  // is another one.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\New");
  set_dword(key, "V", 9);
  RegCloseKey(key);
  // The helper finds the value by the machine's root, so the writes went to the new file at that
  // path and not to the removed one.
  EXPECT_EQ(registry::read_dword(net_.root(), "SOFTWARE\\New", "V"), 9u);
  EXPECT_TRUE(fs::exists(net_.root() / "registry.db"));
}

}  // namespace
