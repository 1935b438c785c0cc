// regini: what a script's lines become, the mistakes it names by line, and the tool applying
// scripts to a temporary machine's registry (nothing written when a script has a mistake; a
// refused write stops the run with its error).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "plat/process.h"
#include "plat/registry.h"
#include "plat/testing/run_program.h"
#include "plat/testing/temp_machine.h"
#include "regini_script.h"

using namespace plat;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

std::vector<BYTE> bytes(const std::string& s) { return {s.begin(), s.end()}; }
// The bytes parse_data stores for a string: the text and its terminating NUL.
std::vector<BYTE> sz(const std::string& s) {
  auto b = bytes(s);
  b.push_back(0);
  return b;
}

// Runs one script through nesting, quoting, continuation and the value types, then compares each
// action field by field with a table.
TEST(ReginiParse, KeysNestByIndentationAndValuesTakeTheirTypes) {
  const std::string text =
      "; settings\n"
      "\\Registry\\Machine\\SOFTWARE\\Veltro\n"
      "    Orvanta\n"
      "\tZarvel\n"  // a tab reaches column 8: below Orvanta
      "            Path = REG_SZ C:\\Program Files\\Orvanta\n"
      "            Quoted = REG_SZ \"  padded  \"\n"
      "            \"A = B\" = REG_EXPAND_SZ %Orvnt%\\x\n"
      "            Count = REG_DWORD 0x10\n"
      "            Big = REG_DWORD 4294967295\n"
      "            List = REG_MULTI_SZ \"a b\" c \\\n"
      "                   d\n"
      "            Raw = REG_BINARY 01 ff 7F\n"
      "            \"\" = REG_SZ default\n"
      "            Old = DELETE\n"
      "    Other\n"
      "HKEY_LOCAL_MACHINE\\SYSTEM\\X\n"
      "  Empty = REG_SZ\n";
  regini::Script script = regini::parse(text);
  // The message operands are evaluated only when the assertion fails, which is when `error` holds
  // something to read.
  ASSERT_FALSE(script.error) << script.error->line << ": " << script.error->message;
  struct Want {
    int line;
    std::string key;
    bool is_value;
    std::string name;
    bool remove;
    DWORD type;
    std::vector<BYTE> data;
  };
  const std::string z = "SOFTWARE\\Veltro\\Orvanta\\Zarvel";
  const std::vector<Want> want = {
      {2, "SOFTWARE\\Veltro", false, "", false, 0, {}},
      {3, "SOFTWARE\\Veltro\\Orvanta", false, "", false, 0, {}},
      {4, z, false, "", false, 0, {}},
      {5, z, true, "Path", false, REG_SZ, sz("C:\\Program Files\\Orvanta")},
      {6, z, true, "Quoted", false, REG_SZ, sz("  padded  ")},
      {7, z, true, "A = B", false, REG_EXPAND_SZ, sz("%Orvnt%\\x")},
      {8, z, true, "Count", false, REG_DWORD, {0x10, 0, 0, 0}},
      {9, z, true, "Big", false, REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
      {10, z, true, "List", false, REG_MULTI_SZ, bytes(std::string("a b\0c\0d\0\0", 9))},
      {12, z, true, "Raw", false, REG_BINARY, {0x01, 0xff, 0x7f}},
      {13, z, true, "", false, REG_SZ, sz("default")},
      {14, z, true, "Old", true, 0, {}},
      {15, "SOFTWARE\\Veltro\\Other", false, "", false, 0, {}},
      {16, "SYSTEM\\X", false, "", false, 0, {}},
      {17, "SYSTEM\\X", true, "Empty", false, REG_SZ, sz("")},
  };
  // Fatal on purpose: the loop indexes `actions` by the size of `want`.
  ASSERT_EQ(script.actions.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& a = script.actions[i];
    // Adds the script line to a failure message, since the comparisons below look alike for each
    // row.
    SCOPED_TRACE(want[i].line);
    EXPECT_EQ(a.line, want[i].line);
    EXPECT_EQ(a.key, want[i].key);
    EXPECT_EQ(a.is_value, want[i].is_value);
    EXPECT_EQ(a.name, want[i].name);
    EXPECT_EQ(a.remove, want[i].remove);
    EXPECT_EQ(a.type, want[i].type);
    EXPECT_EQ(a.data, want[i].data);
  }
}

// Each case has one mistake; `says` is a fragment of the message, so the rest of the wording may
// change freely.
TEST(ReginiParse, MistakesAreNamedWithTheirLine) {
  const struct {
    std::string text;
    int line;
    std::string says;
  } cases[] = {
      {"Name = REG_SZ x\n", 1, "needs a key line"},
      {"SOFTWARE\\X\n", 1, "HKEY_LOCAL_MACHINE"},
      {"HKLM\\A\n\n; c\n  V = REG_DWORD 0x100000000\n", 4, "REG_DWORD"},
      {"HKLM\\A\n  V = REG_DWORD -1\n", 2, "REG_DWORD"},
      {"HKLM\\A\n  V = REG_DWORD 12abc\n", 2, "REG_DWORD"},
      {"HKLM\\A\n  V = REG_QWORD 1\n", 2, "unknown value type \"REG_QWORD\""},
      {"HKLM\\A\n  V =\n", 2, "needs a type"},
      {"HKLM\\A\n  = REG_SZ x\n", 2, "needs a name"},
      {"HKLM\\A\n  V = REG_MULTI_SZ \"open\n", 2, "unterminated"},
      {"HKLM\\A\n  V = REG_MULTI_SZ a \"\"\n", 2, "empty string"},
      {"HKLM\\A\n  V = REG_BINARY 1 zz\n", 2, "\"zz\""},
      {"HKLM\\A\n  V = REG_BINARY 100\n", 2, "\"100\""},
      {"HKLM\\A\n  V = DELETE now\n", 2, "DELETE"},
      {"HKLM\\A\n  B\\\\C\n", 2, "not a key name"},
      {"HKLM\\\n", 1, "not a key name"},
      {"HKLM\\A\n  V = REG_SZ a \\\n    b\nHKLM\\B\n  W = REG_SZ c\n  X = REG_BAD\n", 6, "REG_BAD"},
      // A NUL would cut the name the registry is given short of what the script says.
      {"HKLM\\A\n  V\0W = REG_SZ x\n"s, 2, "NUL"},
      {"HKLM\\A\n  B\0\\C\n"s, 2, "NUL"},
      {"HKLM\\A\0\n"s, 1, "NUL"},
      {"HKLM\\A\n  V = REG_SZ x \\\n  \0y\n"s, 2, "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    regini::Script script = regini::parse(c.text);
    // Must stop here on failure, as the next lines dereference the error.
    ASSERT_TRUE(script.error);
    EXPECT_EQ(script.error->line, c.line);
    EXPECT_NE(script.error->message.find(c.says), std::string::npos) << script.error->message;
    // Holds also where good lines come before the mistake, as in the REG_BAD case with its five
    // correct actions.
    EXPECT_TRUE(script.actions.empty());
  }
}

// Runs the built program as a separate process, so exit codes and registry contents are checked
// from outside. GoogleTest makes a new fixture for each test, so each has its own net_.
class ReginiTool : public ::testing::Test {
 protected:
  // Writes the script, runs the tool on it and returns the exit code. The directory name has a
  // blank, so the path must survive quoting on the command line.
  int regini(const std::string& script_text, const std::string& file = "Test.INI") {
    const fs::path dir = net_.net() / "source dir";
    fs::create_directories(dir);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // program opens the file.
    std::ofstream(dir / file) << script_text;
    return testkit::run_program(process::join_command_line({REGINI_PATH, (dir / file).string()}), 20000, true);
  }
  // Reads the registry directly, not through the tool; nullopt stands for a missing value.
  std::optional<std::string> text(const std::string& key, const std::string& value) const {
    return registry::read_string(net_.root(), key, value);
  }
  testkit::TempNet net_;
};

TEST_F(ReginiTool, AppliesAScriptAndAMistakeWritesNothing) {
  // "Gone" returns to column 4, the indent of DLL, so it belongs to Zarvel and not to DLL. The
  // assertion is fatal because the later steps start from these values.
  ASSERT_EQ(regini("\\Registry\\Machine\\SOFTWARE\\Veltro\\Orvanta\\Zarvel\n"
                   "    DLL\n"
                   "        Device Driver = REG_SZ \\\\.\\KPX\n"
                   "        Level = REG_DWORD 3\n"
                   "    Gone = REG_SZ soon\n"),
            0);
  EXPECT_EQ(text("SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL", "Device Driver"), "\\\\.\\KPX");
  EXPECT_EQ(registry::read_dword(net_.root(), "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL", "Level"), 3u);
  EXPECT_EQ(text("SOFTWARE\\Veltro\\Orvanta\\Zarvel", "Gone"), "soon");

  // A later line with a mistake: the earlier lines are not applied either.
  EXPECT_EQ(regini("HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltro\\Orvanta\\Zarvel\n"
                   "  Gone = DELETE\n"
                   "  New = REG_SZ x\n"
                   "  Bad = REG_DWORD x\n"),
            13);
  // The DELETE stood before the mistake and was correct in itself, so the surviving value shows
  // that nothing ran before the whole script was parsed.
  EXPECT_EQ(text("SOFTWARE\\Veltro\\Orvanta\\Zarvel", "Gone"), "soon");
  EXPECT_EQ(text("SOFTWARE\\Veltro\\Orvanta\\Zarvel", "New"), std::nullopt);

  // The script's name is found ignoring case; DELETE removes; deleting a missing value is fine.
  ASSERT_EQ(regini("HKLM\\SOFTWARE\\Veltro\\Orvanta\\Zarvel\n  Gone = DELETE\n  Never = DELETE\n", "lower.ini"), 0);
  EXPECT_EQ(text("SOFTWARE\\Veltro\\Orvanta\\Zarvel", "Gone"), std::nullopt);
  // The same script under a differently cased name. Both values are gone by now, so this second
  // run also shows that repeating a DELETE gives 0.
  EXPECT_EQ(testkit::run_program(process::join_command_line({REGINI_PATH, (net_.net() / "source dir" / "LOWER.INI").string()}), 20000, true), 0);
}

TEST_F(ReginiTool, ARefusedWriteStopsTheRunWithItsError) {
  const std::string refused = "SOFTWARE\\Refused";
  // Lists the one key whose creation is to fail. The NUL added here ends the item and the one from
  // sz() ends the list, as REG_MULTI_SZ requires.
  ASSERT_EQ(registry::write_value(net_.root(), settings::kKey, settings::kFailCreateKeys, REG_MULTI_SZ,
                                  sz(refused + std::string(1, '\0'))),
            0);
  // 5 is ERROR_ACCESS_DENIED, passed through apply() and main as the exit code. The refused key is
  // the third action, so B and Last are not reached.
  EXPECT_EQ(regini("HKLM\\SOFTWARE\\First\n  A = REG_SZ 1\nHKLM\\SOFTWARE\\Refused\n  B = REG_SZ 2\nHKLM\\SOFTWARE\\Last\n"), 5);
  // Actions before the failure stay; there is no rollback.
  EXPECT_EQ(text("SOFTWARE\\First", "A"), "1");
  HKEY key = nullptr;
  // The open is expected to fail, so there is no handle to close.
  EXPECT_NE(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Last", 0, KEY_READ, &key), 0);
}

TEST_F(ReginiTool, CommandLineAndMissingScript) {
  // Without a script argument argc is 1, and main returns ERROR_INVALID_PARAMETER before looking
  // for a file.
  EXPECT_EQ(testkit::run_program(REGINI_PATH, 20000, true), 87);
  EXPECT_EQ(testkit::run_program(process::join_command_line({REGINI_PATH, "no-such.ini"}), 20000, true), 2);
}

}  // namespace
