// perfhost with the real counter DLL, the monitoring service and the simulated K20 device: the
// counters are registered by lodctr, collected, printed by name and help text, sampled and
// charted.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "k20sim/k20_device.h"
#include "plat/pipes.h"
#include "plat/testing/child_process.h"
#include "plat/testing/service_harness.h"

namespace {

using namespace svctest;
using plat::testkit::ChildProcess;
using namespace std::chrono_literals;

// Tests rewrite values under this key to change which library the host looks for.
constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Services\\TavriPM\\Performance";

void set_text(const char* name, const std::string& text) {
  // The size of a REG_SZ value includes its terminator, hence the extra byte.
  set_value(kKey, name, plat::REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

// Runs a tool to its end; its output lines and exit code.
std::pair<std::vector<std::string>, int> run(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess child(program, args);
  std::vector<std::string> lines;
  // Reading stops at the first empty string, so a blank line in the output would also end the
  // list.
  for (std::string line; !(line = child.line(20s)).empty();) lines.push_back(line);
  return {lines, child.finish(20s)};
}

// Both parts must be in the same line: `start` at its very beginning, `rest` anywhere in it. An
// empty `rest` accepts any line with that start.
bool has_line(const std::vector<std::string>& lines, const std::string& start, const std::string& rest) {
  for (const auto& l : lines)
    if (l.rfind(start, 0) == 0 && l.find(rest) != std::string::npos) return true;
  return false;
}

// Builds the whole chain anew for each test: simulated device, registered counters, then the
// running service with its plugins.
class PerfHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admit_own_group();
    device_.serve(machine_.root());
    // Readings are in hundredths: 2534 is printed as 25.34 and 329 as 3.29.
    const int readings[] = {2534, 3012, 507, 1187, -1190, 331, 329};
    for (int i = 0; i < 7; ++i) device_.set_reading(static_cast<k20sim::Sensor>(i), readings[i]);
    // What the counter installer writes.
    set_text("Library", "TavriPM.dll");
    set_text("Open", "OpenProc");
    set_text("Collect", "CollectProc");
    set_text("Close", "CloseProc");
    auto [out, code] = run(LODCTR_PATH, {COUNTER_INI});
    ASSERT_EQ(code, 0);
    machine_.add_plugin(TAVRIX_HWX, "Tavrix.HWX");
    machine_.add_plugin(FIXTURE_EVX, "e.EVX", "mask=8\n");
    machine_.start_process({"process"});
    // Starting the process does not mean it is ready. The tests begin only once the plugin has
    // logged something and the pipe can be reached.
    ASSERT_TRUE(wait_for([&] { return !machine_.plugin_log("e.EVX").empty(); }));
    ASSERT_TRUE(wait_for([&] { return plat::WaitNamedPipe("\\\\.\\pipe\\VLT_ZRV", 100); }));
  }
  void TearDown() override {
    // The service goes first, so it does not run on against a stopped device.
    machine_.stop_process();
    device_.stop();
  }
  Machine machine_;
  k20sim::K20Device device_;
};

TEST_F(PerfHostTest, PrintsLiveValuesByNameAndHelp) {
  auto [lines, code] = run(PERFHOST_PATH, {"collect"});
  ASSERT_EQ(code, 0);
  // Guards the indexing below, which would otherwise read past a short output.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0].rfind("\\\\SVCTEST  ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("K20 Sensors: Temperatures, voltages and the fan", 0), 0u) << lines[1];
  EXPECT_TRUE(has_line(lines, "  Thermal 1 ", "25.34  Temperature at the first thermal sensor, in degrees Celsius."));
  EXPECT_TRUE(has_line(lines, "  -12 V ", "11.90  The -12 V supply"));
  EXPECT_TRUE(has_line(lines, "  Slot 2 Voltage ", "3.29"));
  EXPECT_TRUE(has_line(lines, "  Fan Running ", "1  1 while the fan is reported running"));
  EXPECT_FALSE(has_line(lines, "  Thermal 1 Base", ""));  // bases are not shown on their own
  EXPECT_EQ(lines.size(), 10u);  // header, object, seven readings, fan
}

TEST_F(PerfHostTest, SamplesAndCharts) {
  // The chart is written under the machine's own root. The counter is asked for as "thermal 1"
  // although it is registered as "Thermal 1", so the lookup has to ignore case.
  const std::string png = (machine_.root() / "thermal1.png").string();
  auto [lines, code] =
      run(PERFHOST_PATH, {"sample", "--counter", "thermal 1", "--interval", "50", "--count", "4", "--png", png});
  ASSERT_EQ(code, 0);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_NE(l.find("  25.34"), std::string::npos) << l;
  std::ifstream in(png, std::ios::binary);
  // Zero-filled, so a chart that was not written fails the comparison instead of matching leftover
  // bytes.
  char signature[8] = {};
  in.read(signature, 8);
  EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(PerfHostTest, ReportsAMissingLibrary) {
  // Two different refusals give exit code 1: first a plain name that no directory holds, then a
  // name with a slash, which is rejected before any search.
  set_text("Library", "Absent.dll");
  EXPECT_EQ(run(PERFHOST_PATH, {"collect"}).second, 1);
  set_text("Library", "../TavriPM.dll");
  EXPECT_EQ(run(PERFHOST_PATH, {"collect"}).second, 1);
}

}  // namespace
