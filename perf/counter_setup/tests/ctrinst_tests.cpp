// Ctrinst on a temporary machine: first install and re-install, silent and not, with the real
// lodctr and unlodctr; a cancelled re-install; the INI's driver name checked; unlodctr and
// lodctr that fail, hang or are missing; a key that cannot be created; and the program itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ctrinst.h"
#include "plat/clock.h"
#include "plat/perflib.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/testing/run_program.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "SYSTEM\\CurrentControlSet\\Services\\TavriPM\\Performance";
const std::string kProperEntries = "The ini file ANYCount.ini does not have the proper entries";
const std::string kQuestion = "Performance Key already exists, Would you like to re-install?";
const std::string kSuccess = "The Performance Monitor additions were installed successfully";

// How a stand-in for lodctr or unlodctr behaves.
enum class Tool { real, succeeds, missing, hangs, fails_2, fails_13, fails_183 };

// One message box as the answer hook saw it. Comparing all three fields means a wrong icon or
// caption fails a test just as a wrong text does.
struct Shown {
  std::string caption, text;
  UINT type;
  bool operator==(const Shown&) const = default;
};
// Lets a failed comparison print the boxes readably; the stream is set back to decimal so that
// later numbers are not printed in hex.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << "[" << s.caption << "] " << s.text << " 0x" << std::hex << s.type << std::dec;
}
const Shown kQuestionBox{"", kQuestion, MB_OKCANCEL};
const Shown kSuccessBox{"INFO", kSuccess, MB_OK | MB_ICONINFORMATION};
Shown error(const std::string& text) { return {"ERROR", text, MB_OK | MB_ICONERROR}; }

class Ctrinst : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = net_.net() / "source";
    fs::create_directories(work_);
    fs::copy_file(fs::path(COUNTER_SETUP_DIR) / "ANYCount.ini", work_ / "ANYCount.ini");
    fs::copy_file(fs::path(COUNTER_SETUP_DIR) / "TavriPM.sym", work_ / "TavriPM.sym");
    // Ctrinst looks for the ini file in the current directory, so the tests have to run from
    // `work_`; the old directory is noted before the change so that TearDown can go back.
    saved_dir_ = fs::current_path();
    fs::current_path(work_);
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/usr/bin:/bin", 1);  // the tools are found in the working directory only
    // Records each box and answers only the OK/Cancel question, with `answer_`. The low four bits
    // of the type hold the button set: an error box, 0x10, masks to 0 (MB_OK) and gets no answer
    // from here.
    ui::set_answer_hook([this](const ui::Box& box) -> std::optional<int> {
      shown_.push_back({box.caption, box.text, box.type});
      if ((box.type & 0xF) == MB_OKCANCEL) return answer_;
      return std::nullopt;
    });
    use("lodctr", Tool::real);
    use("unlodctr", Tool::real);
  }
  void TearDown() override {
    // The hook captures `this`, so it has to go before the fixture does. The clock scale, PATH and
    // the current directory belong to the whole process and would otherwise carry over into the
    // next test.
    ui::set_answer_hook(nullptr);
    clock::set_scale(1.0);
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::current_path(saved_dir_);
  }

  // Puts a stand-in for `name` in the working directory: it notes its command line and pid, then
  // runs the real tool, fails, or hangs.
  void use(const std::string& name, Tool tool) {
    const fs::path script = work_ / name;
    fs::remove(script);
    if (tool == Tool::missing) return;
    std::ofstream out(script);
    // The log is appended to, so it keeps the order of the calls, while the pid file is
    // overwritten and names the latest run. The pid is the shell's own; `exec` below keeps it, so
    // it is also the pid of the real tool or of the sleep.
    out << "#!/bin/sh\necho \"" << name << " $*\" >> '" << (work_ / "calls.log").string() << "'\n"
        << "echo $$ > '" << (work_ / (name + ".pid")).string() << "'\n";
    switch (tool) {
      case Tool::real: out << "exec '" << (name == "lodctr" ? LODCTR_PATH : UNLODCTR_PATH) << "' \"$@\"\n"; break;
      case Tool::succeeds: out << "exit 0\n"; break;
      // Sleeps longer than the 30 seconds Ctrinst waits, so the wait has to end by timeout.
      case Tool::hangs: out << "exec sleep 60\n"; break;
      case Tool::fails_2: out << "exit 2\n"; break;
      case Tool::fails_13: out << "exit 13\n"; break;
      case Tool::fails_183: out << "exit 183\n"; break;
      case Tool::missing: break;
    }
    // Closing writes out the script and releases it; Linux can refuse to execute a file that is
    // still open for writing.
    out.close();
    fs::permissions(script, fs::perms::owner_all);
  }

  // Forgets the boxes and calls of earlier runs first, so what a test compares afterwards belongs
  // to this run alone.
  int run(const std::string& command_line) {
    shown_.clear();
    fs::remove(work_ / "calls.log");
    // WinMain takes a writable `char*`, so it gets a copy.
    std::string line = command_line;
    return ctrinst::WinMain(nullptr, nullptr, line.data(), SW_SHOWNORMAL);
  }

  // Without a log the stream does not open and the result is empty, which is how the tests see
  // that no tool was run.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(work_ / "calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Whether the stand-in `name` that ran last is still running (a zombie has ended).
  bool still_running(const std::string& name) const {
    std::ifstream in(work_ / (name + ".pid"));
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself contain one, so the last ")" is
    // searched for. The state letter comes two places later: in "123 (sleep) S 1" the parenthesis
    // is at 10 and the "S" at 12.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

  std::optional<std::string> value(const std::string& name) const {
    return registry::read_string(net_.root(), kKey, name);
  }
  // Ctrinst itself does not write this value, so it shows whether a real lodctr did its work.
  std::optional<DWORD> first_counter() const { return registry::read_dword(net_.root(), kKey, "First Counter"); }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next run reads it.
  void write_ini(const std::string& text) { std::ofstream(work_ / "ANYCount.ini") << text; }

  testkit::TempNet net_;
  fs::path work_, saved_dir_;
  std::string saved_path_;
  std::vector<Shown> shown_;
  // Tests accept a re-install unless they set another answer.
  int answer_ = IDOK;
};

TEST_F(Ctrinst, FirstInstallWritesThePerformanceKeyAndLoadsTheTexts) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent);
    ASSERT_EQ(run(silent ? "/hide" : ""), ctrinst::kSucceeded);
    EXPECT_EQ(calls(), std::vector<std::string>{"lodctr ANYcount.ini"});
    EXPECT_EQ(shown_, silent ? std::vector<Shown>{} : std::vector<Shown>{kSuccessBox});
    EXPECT_EQ(value("Library"), "TavriPM.dll");
    EXPECT_EQ(value("Open"), "OpenProc");
    EXPECT_EQ(value("Close"), "CloseProc");
    EXPECT_EQ(value("Collect"), "CollectProc");
    ASSERT_EQ(first_counter(), perflib::kFirstFreeCounter);
    EXPECT_EQ(perflib::text(perflib::kFirstFreeCounter), "K20 Sensors");
    // The DLL gives counter k the name index 2 * (k + 1) above the first; the fan is the last of
    // fifteen, k = 14, hence 30.
    EXPECT_EQ(perflib::text(perflib::kFirstFreeCounter + 30), "Fan Running");
    // The next round starts from a machine without the registration.
    ASSERT_EQ(std::system((std::string(UNLODCTR_PATH) + " TavriPM > /dev/null").c_str()), 0);
    // With the key still there, the second round would be a re-install and unlodctr would appear
    // in its calls.
    ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, kKey.c_str()), 0);
  }
}

TEST_F(Ctrinst, ReInstallRemovesTheOldTextsFirstAndAsksUnlessSilent) {
  // Writes the key, so that each case below is a re-install. "/quiet" still asks because only
  // "hide" makes a run silent.
  ASSERT_EQ(run("hide"), ctrinst::kSucceeded);
  struct Case {
    std::string command_line;
    bool asks;
  };
  for (const Case& c : std::vector<Case>{{"", true}, {"/quiet", true}, {"hide", false}, {"HIDE", false},
                                         {"-x /Hide", false}}) {
    SCOPED_TRACE(c.command_line);
    ASSERT_EQ(run(c.command_line), ctrinst::kSucceeded);
    EXPECT_EQ(calls(), (std::vector<std::string>{"unlodctr TavriPM", "lodctr ANYcount.ini"}));
    EXPECT_EQ(shown_, c.asks ? (std::vector<Shown>{kQuestionBox, kSuccessBox}) : std::vector<Shown>{});
    EXPECT_EQ(first_counter(), perflib::kFirstFreeCounter);  // the old indexes were given back
    EXPECT_EQ(value("Library"), "TavriPM.dll");
  }
}

TEST_F(Ctrinst, ACancelledReInstallChangesNothing) {
  ASSERT_EQ(run("hide"), ctrinst::kSucceeded);
  answer_ = IDCANCEL;
  EXPECT_EQ(run(""), ctrinst::kFailed);
  EXPECT_EQ(shown_, (std::vector<Shown>{kQuestionBox, {"INFO", "Installation canceled by user", MB_OK | MB_ICONINFORMATION}}));
  // No calls means that the question is asked before unlodctr is started, so the old texts are
  // still loaded.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(first_counter(), perflib::kFirstFreeCounter);
  EXPECT_EQ(perflib::text(perflib::kFirstFreeCounter), "K20 Sensors");
}

TEST_F(Ctrinst, ADriverNameThatCannotNameAServiceIsRefusedBeforeAnythingIsWritten) {
  const std::vector<std::string> inis = {
      "",                                           // no file at all
      "[info]\nsymbolfile=TavriPM.sym\n",           // no drivername
      "[info]\ndrivername=X\n",                     // at most one character
      "[info]\ndrivername=.dll\n",                  // nothing before the extension
      "[info]\ndrivername=Tavri\\..\\..\\Other\n",  // would reach another key
      "[info]\ndrivername=two words\n",             // would split the command line
      "[info]\ndrivername=a\"b\n",
  };
  // The name is cut at its first "." before it is checked: ".dll" becomes empty, and the one with
  // ".." becomes "Tavri\", refused for its backslash.
  for (const std::string& ini : inis) {
    SCOPED_TRACE(ini);
    if (ini.empty()) fs::remove(work_ / "ANYCount.ini");
    else write_ini(ini);
    // Both modes expect the same box, since "hide" does not suppress errors.
    for (const char* command_line : {"", "hide"}) {
      EXPECT_EQ(run(command_line), ctrinst::kFailed);
      EXPECT_EQ(shown_, std::vector<Shown>{error(kProperEntries)});
      EXPECT_TRUE(calls().empty());
    }
  }
  HKEY services = nullptr;  // no service key was made
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &services) == 0) {
    char name[64];
    EXPECT_NE(RegEnumKey(services, 0, name, sizeof name), 0) << name;
    RegCloseKey(services);
  }
}

TEST_F(Ctrinst, ADottedDriverNameIsCutOnAFirstInstallToo) {
  write_ini("[info]\ndrivername=TavriPM.dll\n");
  use("lodctr", Tool::succeeds);  // the real one would register the name as the INI spells it
  EXPECT_EQ(run("hide"), ctrinst::kSucceeded);
  EXPECT_EQ(value("Library"), "TavriPM.dll");
  // The first run wrote the key under the cut name; the second finds it there and passes the same
  // cut name to unlodctr.
  ASSERT_EQ(run("hide"), ctrinst::kSucceeded);
  EXPECT_EQ(calls(), (std::vector<std::string>{"unlodctr TavriPM", "lodctr ANYcount.ini"}));
}

TEST_F(Ctrinst, AFailedLodctrIsReportedAndNotTakenForSuccess) {
  struct Case {
    Tool tool;
    Shown box;
  };
  const std::vector<Case> cases = {
      {Tool::fails_183, error("lodctr failed with error 183")},
      {Tool::hangs, error("lodctr did not finish within 30 seconds")},
      {Tool::missing, error("Could not execute lodctr")},
  };
  clock::set_scale(100.0);  // 30 s of waiting pass in 0.3 s
  for (const Case& c : cases) {
    use("lodctr", c.tool);
    for (const char* command_line : {"", "hide"}) {
      SCOPED_TRACE(command_line);
      // Not silent, once an earlier round has written the key, the question comes first.
      std::vector<Shown> expected{c.box};
      // Only the very first run finds no key. It fails in lodctr, after the entries are written,
      // so each later run that is not silent is asked about a re-install.
      if (*command_line == '\0' && value("Library")) expected.insert(expected.begin(), kQuestionBox);
      EXPECT_EQ(run(command_line), ctrinst::kFailed);
      EXPECT_EQ(shown_, expected);
      EXPECT_EQ(value("Library"), "TavriPM.dll");  // nothing already written is undone
      EXPECT_FALSE(still_running("lodctr"));
    }
  }
  // Also a real lodctr that fails: its symbol file is missing.
  use("lodctr", Tool::real);
  fs::remove(work_ / "TavriPM.sym");
  // Back to real time, so that the real lodctr has its full 30 seconds instead of 0.3.
  clock::set_scale(1.0);
  EXPECT_EQ(run("hide"), ctrinst::kFailed);
  EXPECT_EQ(shown_, std::vector<Shown>{error("lodctr failed with error 2")});
  EXPECT_FALSE(first_counter().has_value());
}

TEST_F(Ctrinst, UnlodctrThatFindsNothingOrHangsLetsTheInstallationGoOnOtherFailuresStopIt) {
  ASSERT_EQ(run("hide"), ctrinst::kSucceeded);
  struct Case {
    Tool tool;
    int exit_code;
    std::vector<Shown> boxes;
    bool lodctr_runs;
  };
  // The runs are silent, so the boxes expected here are errors only. The key from the install
  // above outlasts every case, including the failing ones, so each round reaches unlodctr.
  const std::vector<Case> cases = {
      {Tool::fails_2, ctrinst::kSucceeded, {}, true},
      {Tool::hangs, ctrinst::kSucceeded, {}, true},
      {Tool::fails_13, ctrinst::kFailed, {error("unlodctr TavriPM failed with error 13")}, false},
      {Tool::missing, ctrinst::kFailed, {error("ERROR executing unlodctr")}, false},
  };
  clock::set_scale(100.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tool));
    use("unlodctr", c.tool);
    use("lodctr", Tool::succeeds);
    EXPECT_EQ(run("hide"), c.exit_code);
    EXPECT_EQ(shown_, c.boxes);
    std::vector<std::string> expected;
    // A missing tool has no script that could log the call.
    if (c.tool != Tool::missing) expected.push_back("unlodctr TavriPM");
    if (c.lodctr_runs) expected.push_back("lodctr ANYcount.ini");
    EXPECT_EQ(calls(), expected);
    EXPECT_FALSE(still_running("unlodctr"));  // a hung one was ended before lodctr ran
  }
}

TEST_F(Ctrinst, AKeyThatCannotBeCreatedIsReported) {
  const std::string blocked = "SYSTEM\\CurrentControlSet\\Services\\TavriPM";
  std::vector<BYTE> data(blocked.begin(), blocked.end());
  // A REG_MULTI_SZ value ends with two zeros, one for its only string and one for the list.
  data.insert(data.end(), {0, 0});
  ASSERT_EQ(registry::write_value(net_.root(), settings::kKey, settings::kFailCreateKeys, REG_MULTI_SZ, data), 0);
  EXPECT_EQ(run("hide"), ctrinst::kFailed);
  EXPECT_EQ(shown_, std::vector<Shown>{error("Unable to create key")});
  // lodctr is not reached when the key cannot be made, and without an existing key unlodctr is not
  // called either.
  EXPECT_TRUE(calls().empty());
}

// The program as the upgrade installer runs it: "Ctrinst /hide" in the source directory, with
// the real tools found beside it.
TEST_F(Ctrinst, TheProgramInstallsReInstallsAndFailsWithItsExitCodes) {
  const std::string program = process::quote_argument(CTRINST_PATH);
  fs::remove(work_ / "lodctr");
  fs::remove(work_ / "unlodctr");
  // Runs Ctrinst as a separate process, which the answer hook of this one does not reach; its
  // boxes are therefore read from the spool below.
  auto run_program = [&](const std::string& arguments) { return testkit::run_program(program + " " + arguments); };
  EXPECT_EQ(run_program("/hide"), 0);
  EXPECT_EQ(first_counter(), perflib::kFirstFreeCounter);
  EXPECT_EQ(run_program("/hide"), 0);
  // The same first index after a re-install shows that the old range was released before the new
  // one was taken.
  EXPECT_EQ(first_counter(), perflib::kFirstFreeCounter);
  EXPECT_EQ(run_program(""), 0);  // no desktop: the question takes its default, OK
  const auto boxes = ui::read_spool(net_.root());
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().box.text, kSuccess);
  fs::remove(work_ / "TavriPM.sym");
  EXPECT_EQ(run_program("/hide"), 1);
  EXPECT_EQ(ui::read_spool(net_.root()).back().box.text, "lodctr failed with error 2");
}

}  // namespace
