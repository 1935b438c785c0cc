// The service helpers: event types, the LogEvent forms, single values, subkeys, multi-strings
// and the privilege helper, on a temporary machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "plat/eventlog.h"
#include "plat/handles.h"
#include "plat/privilege.h"
#include "plat/registry.h"
#include "plat/testing/temp_machine.h"
#include "zrv/common.h"

using namespace plat;

namespace {

// The temporary machine is a member, so it exists before SetUp creates the key on it and goes only
// after TearDown has closed that key.
class CommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                             nullptr),
              0);
  }
  void TearDown() override { RegCloseKey(key_); }
  // Stores exactly the given bytes and adds no terminator, so a test can plant values that the
  // text form of RegSet would not write.
  void set_raw(const char* name, DWORD type, const std::string& bytes) {
    ASSERT_EQ(RegSetValueEx(key_, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size())),
              0);
  }
  // Reads the whole log again at each call, so entries of earlier calls in the same test are still
  // in the result.
  std::vector<eventlog::Record> records() {
    std::vector<eventlog::Record> out;
    EXPECT_EQ(eventlog::read_records(net_.root(), 1, &out), 0u);
    return out;
  }

  testkit::TempNet net_{"TESTHOST"};
  HKEY key_ = nullptr;
};

}  // namespace

TEST(GetEventType, SeverityBitsGiveTheType) {
  EXPECT_EQ(GetEventType(0x00000005u), EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(GetEventType(0x40000001u), EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(GetEventType(0x80000003u), EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(GetEventType(0xC0000007u), EVENTLOG_ERROR_TYPE);
}

TEST_F(CommonTest, LogEventForms) {
  HANDLE source = RegisterEventSource(nullptr, "Zarvel");
  ASSERT_NE(source, nullptr);
  using Strings = std::vector<std::string>;
  // The lambdas capture nothing, so they convert to the plain function pointer; the source reaches
  // them as the argument.
  struct Case {
    const char* what;
    BOOL result;
    bool written;
    Strings strings;
    BOOL (*log)(HANDLE);
  } cases[] = {
      {"no strings", TRUE, true, {}, [](HANDLE s) { return LogEvent(s, 0x00000001u); }},
      {"NULL source", FALSE, false, {}, [](HANDLE) { return LogEvent(nullptr, 0x00000001u); }},
      {"one string", TRUE, true, {"a"}, [](HANDLE s) { return LogEvent(s, 0x80000003u, "a"); }},
      {"one NULL string", FALSE, false, {}, [](HANDLE s) { return LogEvent(s, 0x80000003u, nullptr); }},
      {"two strings", TRUE, true, {"a", "b"}, [](HANDLE s) { return LogEvent(s, 0xC0000025u, "a", "b"); }},
      {"NULL first of two", FALSE, false, {}, [](HANDLE s) { return LogEvent(s, 0xC0000025u, nullptr, "b"); }},
      {"NULL second of two", TRUE, true, {"a"}, [](HANDLE s) { return LogEvent(s, 0xC0000025u, "a", nullptr); }},
      {"two, NULL source", FALSE, false, {}, [](HANDLE) { return LogEvent(nullptr, 0xC0000025u, "a", "b"); }},
  };
  // The log grows through the table, so a refused call shows as an unchanged count. Four of the
  // eight cases write an entry.
  std::size_t expected_count = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.log(source), c.result) << c.what;
    auto got = records();
    if (c.written) ++expected_count;
    ASSERT_EQ(got.size(), expected_count) << c.what;
    // After a refused call the last entry still belongs to an earlier case, so its contents are
    // not compared.
    if (!c.written) continue;
    EXPECT_EQ(got.back().strings, c.strings) << c.what;
    EXPECT_EQ(got.back().event_type, GetEventType(got.back().event_id)) << c.what;
    EXPECT_EQ(got.back().category, 0) << c.what;
  }
  DeregisterEventSource(source);
}

TEST_F(CommonTest, RegSetForms) {
  ASSERT_EQ(RegSet(key_, "Mask", DWORD{0x12345678}), 0);
  DWORD value = 0;
  ASSERT_EQ(RegQuery(key_, "Mask", &value), 0);
  EXPECT_EQ(value, 0x12345678u);

  ASSERT_EQ(RegSet(key_, "Name", "SRV1"), 0);
  DWORD type = 0;
  DWORD size = 0;
  ASSERT_EQ(RegQueryValueEx(key_, "Name", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  // Four characters and the terminator, which RegSet counts in the size.
  EXPECT_EQ(size, 5u);

  // The NULL text is turned away before the registry is called, so the value stored above must
  // survive.
  EXPECT_EQ(RegSet(key_, "Name", static_cast<const char*>(nullptr)), 1);
  char out[16];
  size = sizeof out;
  ASSERT_EQ(RegQuery(key_, "Name", out, &size), 0);
  EXPECT_STREQ(out, "SRV1");  // untouched
}

TEST_F(CommonTest, RegQueryStringAlwaysEndsWithinTheBuffer) {
  // The explicit length of 7 keeps the NUL in the data; the value on the next line is stored as
  // three bytes without one.
  set_raw("Text", REG_SZ, std::string("Veltro\0", 7));
  set_raw("NoNul", REG_SZ, "abc");
  // With 4 bytes for the 7 of "Text", three characters and a terminator fit, and the size comes
  // back as 7. With 3 bytes for "NoNul" the data fits exactly, but its last byte gives way to the
  // terminator: "ab", and a size of 3 + 1 = 4.
  struct Case {
    const char* name;
    DWORD buffer;
    LONG error;
    const char* text;
    DWORD size;
  } cases[] = {
      {"Text", 16, 0, "Veltro", 7},
      {"Text", 7, 0, "Veltro", 7},
      {"Text", 4, ERROR_MORE_DATA, "Vel", 7},
      {"NoNul", 8, 0, "abc", 3},
      {"NoNul", 3, ERROR_MORE_DATA, "ab", 4},
      {"Missing", 8, ERROR_FILE_NOT_FOUND, "", 0},
  };
  for (const auto& c : cases) {
    char out[32];
    // Filled with a character other than NUL, so that a terminator that was not written shows up
    // in the string comparison.
    std::memset(out, 'x', sizeof out);
    DWORD size = c.buffer;
    EXPECT_EQ(RegQuery(key_, c.name, out, &size), c.error) << c.name << " " << c.buffer;
    EXPECT_STREQ(out, c.text) << c.name << " " << c.buffer;
    // For a missing value the size is not compared; its table entry is only a filler.
    if (c.error != ERROR_FILE_NOT_FOUND) {
      EXPECT_EQ(size, c.size) << c.name << " " << c.buffer;
    }
  }
}

TEST_F(CommonTest, RegQueryDwordTakesShortValuesZeroExtended) {
  // Stored low byte first: 34 12 reads as 0x1234, the two upper bytes coming from the zeroed
  // variable in RegQuery.
  set_raw("Two", REG_BINARY, "\x34\x12");
  set_raw("Digit", REG_SZ, std::string("0\0", 2));
  set_raw("Eight", REG_BINARY, std::string(8, '\x01'));
  struct Case {
    const char* name;
    LONG error;
    DWORD value;
  } cases[] = {
      {"Two", 0, 0x1234u},
      {"Digit", 0, 0x30u},  // any type that fits in 4 bytes is read as its bytes
      {"Eight", ERROR_MORE_DATA, 0xFFFFFFFFu},
      {"Missing", ERROR_FILE_NOT_FOUND, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    // All bits set at the start, so one value shows both rules: a short value must clear the upper
    // bytes, and a failed query must leave all of them as they were.
    DWORD value = 0xFFFFFFFFu;
    EXPECT_EQ(RegQuery(key_, c.name, &value), c.error) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
}

// RegGetSubKeys reads into 200 bytes, so 199 characters and a terminator just fit. The name of 200
// characters ends the enumeration, and "Delta", which comes after it, is not returned although it
// would fit.
TEST_F(CommonTest, RegGetSubKeysStopsAtANameThatDoesNotFit) {
  // The old entry shows that the list is emptied even when there is no subkey to put in it.
  std::vector<std::string> names{"stale"};
  EXPECT_FALSE(RegGetSubKeys(key_, &names));
  EXPECT_TRUE(names.empty());
  const std::string fits = "B" + std::string(198, 'b');     // 199 characters
  const std::string too_long = "C" + std::string(199, 'c');  // 200 characters
  for (const std::string& name : {std::string("Alpha"), fits, too_long, std::string("Delta")}) {
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKey(key_, name.c_str(), &sub), 0) << name.size();
    RegCloseKey(sub);
  }
  EXPECT_TRUE(RegGetSubKeys(key_, &names));
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", fits}));
}

TEST_F(CommonTest, RegGetMultiSzSplitsWithinTheData) {
  using Strings = std::vector<std::string>;
  // An empty string ends the list unless it is the first, so "c" after the double NUL is not
  // returned, while the leading empty string is kept. For the 4 bytes of "a\0bc" the second string
  // starts at 2 and is cut at the end of the data with length 2; the next start, 5, lies past the
  // end and stops the loop.
  struct Case {
    std::string data;
    Strings expected;
  } cases[] = {
      {std::string("a\0b\0\0", 5), {"a", "b"}},
      {std::string("a\0\0c\0\0", 6), {"a"}},
      {std::string("\0b\0\0", 4), {"", "b"}},
      {std::string(), {}},
      {std::string("ab"), {"ab"}},                 // no NUL at all
      {std::string("a\0bc", 4), {"a", "bc"}},      // the last NUL missing
  };
  for (const auto& c : cases) {
    set_raw("Multi", REG_MULTI_SZ, c.data);
    Strings out{"stale"};
    EXPECT_EQ(RegGetMultiSz(key_, "Multi", &out), 0);
    EXPECT_EQ(out, c.expected) << c.data.size();
  }
  // The list is emptied before the query, so a failure leaves no old strings behind.
  Strings out{"stale"};
  EXPECT_EQ(RegGetMultiSz(key_, "Missing", &out), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(out.empty());
}

TEST_F(CommonTest, EnablePrivilegeClosesWhatItOpens) {
  // Each later count is compared with this one, so a token handle left open on a success or a
  // failure path would show.
  const std::size_t handles = handle_count();
  // The expected answer depends on the account running the tests: here uid 0 is taken as the one
  // that holds the privilege.
  const bool held = geteuid() == 0;
  EXPECT_EQ(EnablePrivilege("\\\\.", SE_SHUTDOWN_NAME), held ? TRUE : FALSE);
  EXPECT_EQ(handle_count(), handles);
  EXPECT_FALSE(EnablePrivilege("\\\\.", "SeNoSuchPrivilege"));
  EXPECT_EQ(handle_count(), handles);

  // With this setting the privilege is refused even to an account that could otherwise hold it.
  DWORD deny = 1;
  HKEY settings_key = nullptr;
  ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, settings::kKey, &settings_key), 0);
  ASSERT_EQ(RegSetValueEx(settings_key, "DenyShutdownPrivilege", 0, REG_DWORD, reinterpret_cast<BYTE*>(&deny), 4), 0);
  RegCloseKey(settings_key);
  EXPECT_FALSE(EnablePrivilege("\\\\.", SE_SHUTDOWN_NAME));
  // Still the error left by AdjustTokenPrivileges, because closing the token keeps it; another
  // call placed before this check could replace it.
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_EQ(handle_count(), handles);
}
