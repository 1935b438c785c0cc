// lodctr and unlodctr on a temporary machine: the range and texts they write and take back, the
// indexes of a second service, and their errors (with nothing written).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "plat/perflib.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/testing/run_program.h"
#include "plat/testing/temp_machine.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

std::string key_of(const std::string& service) { return perflib::performance_key(service); }

// Each test starts with a temporary machine on which TavriPM has a Performance key but no
// registered range. The tools run as separate processes, and their effect is then read back from
// that machine's registry.
class CounterTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = net_.net() / "setup";
    fs::create_directories(dir_);
    fs::copy_file(fs::path(COUNTER_SETUP_DIR) / "ANYCount.ini", dir_ / "ANYCount.ini");
    fs::copy_file(fs::path(COUNTER_SETUP_DIR) / "TavriPM.sym", dir_ / "TavriPM.sym");
    make_performance_key("TavriPM");
  }

  // The ASSERT ends only this helper, so a test goes on after a failure here, though it is marked
  // as failed.
  void make_performance_key(const std::string& service) {
    const std::string library = service + ".dll";
    ASSERT_EQ(registry::write_value(net_.root(), key_of(service), "Library", REG_SZ,
                                    std::vector<BYTE>(library.begin(), library.end() + 1)), 0);
  }

  // Runs a tool with its arguments (quoted), bounded; its exit code, or -1.
  int run(const char* tool, const std::vector<std::string>& args) {
    std::vector<std::string> all{tool};
    all.insert(all.end(), args.begin(), args.end());
    return testkit::run_program(process::join_command_line(all), 20000, true);
  }
  int lodctr(const std::string& ini) { return run(LODCTR_PATH, {(dir_ / ini).string()}); }
  int unlodctr(const std::string& service) { return run(UNLODCTR_PATH, {service}); }

  // Empty when the value is absent, which is how the tests see that a range was not written or was
  // removed.
  std::optional<DWORD> range(const std::string& service, const char* name) const {
    return registry::read_dword(net_.root(), key_of(service), name);
  }
  // The order matches the {first counter, last counter, first help, last help} lists the tests
  // compare with.
  std::vector<std::optional<DWORD>> ranges(const std::string& service) const {
    return {range(service, "First Counter"), range(service, "Last Counter"), range(service, "First Help"),
            range(service, "Last Help")};
  }
  std::optional<DWORD> perflib_top(const char* name) const { return registry::read_dword(net_.root(), perflib::kKey, name); }
  // How many texts the machine's table holds.
  int text_count() const {
    HKEY texts = nullptr;
    // A table that does not exist counts as empty, which is the state before a first registration.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, perflib::kTextKey, 0, KEY_READ, &texts) != 0) return 0;
    int n = 0;
    for (char name[32];; ++n) {
      // Set again on each round because RegEnumValue replaces it with the length of the name it
      // found.
      DWORD chars = sizeof name;
      if (RegEnumValue(texts, static_cast<DWORD>(n), name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
    }
    RegCloseKey(texts);
    return n;
  }

  void write(const std::string& file, const std::string& text) { std::ofstream(dir_ / file) << text; }

  testkit::TempNet net_;
  fs::path dir_;
};

using Range = std::vector<std::optional<DWORD>>;
// Two symbols with a name and a help text each, so this service adds four texts. Without a
// [languages] section, the default 009 applies.
const std::string kOtherIni =
    "[info]\ndrivername=Other\nsymbolfile=other.sym\n[text]\nOBJ_009_NAME=Other Object\nOBJ_009_HELP=Help of it\n"
    "C1_009_NAME=Count\nC1_009_HELP=A count\n";
const std::string kOtherSym = "#define OBJ 0\n#define C1 2\n";

TEST_F(CounterTools, LodctrWritesTheRangeAndTextsAndUnlodctrTakesThemBack) {
  ASSERT_EQ(lodctr("ANYCount.ini"), 0);
  // 1000 to 1030 in steps of 2 are 16 names, and 1001 to 1031 are their 16 help texts, which makes
  // the 32 counted next.
  EXPECT_EQ(ranges("TavriPM"), (Range{1000, 1030, 1001, 1031}));
  EXPECT_EQ(text_count(), 32);
  EXPECT_EQ(perflib::text(1000), "K20 Sensors");
  EXPECT_EQ(perflib::text(1002), "Thermal 1");
  EXPECT_EQ(perflib::text(1019), "The -12 V supply, in volts, shown as a positive number.");
  EXPECT_EQ(perflib::text(1030), "Fan Running");
  EXPECT_EQ(perflib_top("Last Counter"), 1030u);
  EXPECT_EQ(perflib_top("Last Help"), 1031u);

  // Loading it again is refused and changes nothing.
  EXPECT_EQ(lodctr("ANYCount.ini"), 183);
  EXPECT_EQ(ranges("TavriPM"), (Range{1000, 1030, 1001, 1031}));
  EXPECT_EQ(text_count(), 32);

  // A second service takes the indexes above.
  make_performance_key("Other");
  write("other.ini", kOtherIni);
  write("other.sym", kOtherSym);
  ASSERT_EQ(lodctr("other.ini"), 0);
  // The highest name is at 1030, so the block starts at 1032; offsets 0 and 2 then end it at 1034,
  // with help one above each.
  EXPECT_EQ(ranges("Other"), (Range{1032, 1034, 1033, 1035}));
  EXPECT_EQ(perflib::text(1034), "Count");

  ASSERT_EQ(unlodctr("TavriPM"), 0);
  EXPECT_EQ(ranges("TavriPM"), (Range{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(registry::read_string(net_.root(), key_of("TavriPM"), "Library"), "TavriPM.dll");  // the rest stays
  // Only the second service's two names and two help texts are left.
  EXPECT_EQ(text_count(), 4);
  EXPECT_FALSE(perflib::text(1000).has_value());
  EXPECT_EQ(perflib::text(1032), "Other Object");
  // The totals do not fall, because the remaining service holds the highest indexes.
  EXPECT_EQ(perflib_top("Last Counter"), 1034u);
  EXPECT_EQ(perflib_top("Last Help"), 1035u);
  EXPECT_EQ(unlodctr("TavriPM"), 2);

  // Registered again, it goes above what is left.
  ASSERT_EQ(lodctr("ANYCount.ini"), 0);
  // The freed indexes from 1000 to 1031 are not used again: the block starts 2 above 1034 and has
  // the same span of 30 as before.
  EXPECT_EQ(ranges("TavriPM"), (Range{1036, 1066, 1037, 1067}));
}

TEST_F(CounterTools, LodctrErrorsWriteNothing) {
  struct Case {
    std::string what, ini, sym;
    int code;
  };
  // Ends inside [text], so a case can append a further entry to that section.
  const std::string text = "[text]\nOBJ_009_NAME=Object\nC1_009_NAME=Count\n";
  // Nearly all cases fail while the text file is being read. The last one has a valid file and
  // fails in load(), where the service's key cannot be opened.
  const std::vector<Case> cases = {
      {"no such file", "", "", 2},
      {"no drivername", "[info]\nsymbolfile=t.sym\n" + text, kOtherSym, 13},
      {"a name with a blank", "[info]\ndrivername=Tavri PM\nsymbolfile=t.sym\n" + text, kOtherSym, 13},
      {"a name that leaves its key", "[info]\ndrivername=..\\Other\nsymbolfile=t.sym\n" + text, kOtherSym, 13},
      {"no symbol file named", "[info]\ndrivername=TavriPM\n" + text, "", 2},
      {"a missing symbol file", "[info]\ndrivername=TavriPM\nsymbolfile=gone.sym\n" + text, "", 2},
      {"an undefined symbol", "[info]\ndrivername=TavriPM\nsymbolfile=t.sym\n" + text + "C9_009_NAME=Nine\n", kOtherSym, 13},
      {"an odd offset", "[info]\ndrivername=TavriPM\nsymbolfile=t.sym\n" + text, "#define OBJ 0\n#define C1 3\n", 13},
      {"no names in the language", "[info]\ndrivername=TavriPM\nsymbolfile=t.sym\n[text]\nOBJ_007_NAME=x\n", kOtherSym, 13},
      {"no Performance key", "[info]\ndrivername=Absent\nsymbolfile=t.sym\n" + text, kOtherSym, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The files of the previous case are removed first; otherwise a case that relies on a missing
    // file would find the old one.
    fs::remove(dir_ / "t.ini");
    fs::remove(dir_ / "t.sym");
    if (!c.ini.empty()) write("t.ini", c.ini);
    if (!c.sym.empty()) write("t.sym", c.sym);
    EXPECT_EQ(lodctr("t.ini"), c.code);
    EXPECT_EQ(text_count(), 0);
    // "First Counter" is what marks a service as registered, so its absence shows that a later
    // load would not be refused with 183.
    EXPECT_FALSE(range("TavriPM", "First Counter").has_value());
  }
  EXPECT_EQ(run(LODCTR_PATH, {}), 87);
  EXPECT_EQ(run(LODCTR_PATH, {"a", "b"}), 87);
}

TEST_F(CounterTools, UnlodctrErrors) {
  EXPECT_EQ(run(UNLODCTR_PATH, {}), 87);
  // A name that could not be a single key name is a wrong argument (87), unlike a well-formed name
  // with nothing registered, which gives 2 below.
  for (const char* name : {"", "a b", "..", "Tavri\\PM", "a/b"}) EXPECT_EQ(unlodctr(name), 87) << name;
  EXPECT_EQ(unlodctr("TavriPM"), 2);  // a Performance key without a range
  EXPECT_EQ(unlodctr("Absent"), 2);   // no key at all
  // A range that runs backwards is refused rather than deleting what lies between.
  ASSERT_EQ(lodctr("ANYCount.ini"), 0);
  // Below the first counter, 1000, so the stored range runs from 1000 back to 900.
  const DWORD low = 900;
  ASSERT_EQ(registry::write_value(net_.root(), key_of("TavriPM"), "Last Counter", REG_DWORD,
                                  std::vector<BYTE>(reinterpret_cast<const BYTE*>(&low),
                                                    reinterpret_cast<const BYTE*>(&low) + 4)), 0);
  EXPECT_EQ(unlodctr("TavriPM"), 13);
  // All 32 texts are still there: the range is checked before the first deletion.
  EXPECT_EQ(text_count(), 32);
}

}  // namespace
