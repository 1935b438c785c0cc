// VltZrvSr2 as a process of its own: under the service manager, or started from a command line,
// on a temporary machine whose Tessel driver the test process simulates. The test process is the
// outside reader of the snapshot.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "boardsim/board.h"
#include "boardsim/board_console.h"
#include "boardsim/board_console_firmware.h"
#include "legacy_test_support.h"
#include "plat/io.h"
#include "plat/pipes.h"
#include "plat/shutdown.h"
#include "plat/registry.h"
#include "plat/scm.h"
#include "plat/sync.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"
#include "snapshot.h"
#include "vltmsg.h"
#include "zarvsim/zarv_device.h"

// POSIX leaves this declaration to the program. The command-line test passes it to posix_spawn so
// that the child gets the test's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace legacy;
using namespace legacy_test;
using namespace plat;

namespace {

// Stores the value's four bytes as they lie in memory. A failed assertion returns from this helper
// only; the calling test is marked failed but carries on.
void put_dword(const fs::path& root, const char* key, const char* name, DWORD value) {
  const BYTE* b = reinterpret_cast<const BYTE*>(&value);
  ASSERT_EQ(registry::write_value(root, key, name, REG_DWORD, {b, b + 4}), 0);
}

// Sets up everything the service process needs before it runs: the temporary machine, its registry
// values, the simulated hardware and the service entry. start() then launches the process, and the
// tests steer it with control() and watch its log, status history and snapshot. The members are
// public because tests change the hardware directly.
class LegacyService {
 public:
  // The machine, its configuration (local logging on) and the service "Zarvel"; `with_driver`
  // serves the Tessel driver from this process. The service's clock runs `scale` times faster.
  enum class Hardware { none, tessel, board, board_console };
  explicit LegacyService(bool with_driver = true, double scale = 1)
      : LegacyService(with_driver ? Hardware::tessel : Hardware::none, scale) {}
  LegacyService(Hardware hardware, double scale) : net_("LEGACY") {
    root_ = net_.root();
    for (auto [name, value] : {std::pair{"RunCount", 0u}, {"LocalLogEnable", 1u}, {"BeepEnable", 0u}})
      put_dword(root_, "SOFTWARE\\Veltro\\Orvanta\\Zarvel", name, value);
    eventlog::register_source(nullptr, "Zarvel", VLTMSG_PATH);
    if (hardware == Hardware::board || hardware == Hardware::board_console) {
      board_.emplace();
      if (hardware == Hardware::board_console) {  // its console account: "operator", "secret"
        boardsim::ConsoleBoardState state;
        state.user = "operator";
        state.password = "secret";
        auto firmware = std::make_unique<boardsim::BoardConsoleFirmware>(state);
        // The pointer is taken before ownership moves to the board, and it stays usable as long as
        // board_ keeps the firmware.
        console_ = &firmware->console();
        board_->set_console(std::move(firmware));
      }
      // Serving begins once the console, if there is one, is attached.
      board_->serve(root_);
    }
    if (hardware == Hardware::tessel) {
      device_.emplace();
      device_->set_supply_status({0x07, 0, 0, 0, 0});
      device_->serve(root_);
    }
    manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    service_ = CreateService(manager_, "Zarvel", "Veltro Zarvel", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, VLTZRVSR2_PATH, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    // The service manager hands the entries of a service's Environment value to its process. A
    // scale of 200 gives "ZARVEL_CLOCK_SCALE=200.000000".
    std::string env = "ZARVEL_CLOCK_SCALE=" + std::to_string(scale);
    std::vector<BYTE> multi(env.begin(), env.end());
    // REG_MULTI_SZ needs two zero bytes here, one to end the string and one to end the list.
    multi.insert(multi.end(), {0, 0});
    registry::write_value(root_, std::string(scm::kServicesKey) + "\\Zarvel", "Environment", REG_MULTI_SZ, multi);
  }
  // A test may end with the service running or already stopped, so STOP is sent only to a live
  // process. The wait for its exit comes before the device or board stops serving, so the service
  // does not lose its hardware while it is still closing down.
  ~LegacyService() {
    if (scm::process_running(root_, "Zarvel")) {
      SERVICE_STATUS s;
      ControlService(service_, SERVICE_CONTROL_STOP, &s);
      wait_for([&] { return !scm::process_running(root_, "Zarvel"); });
    }
    if (service_) CloseServiceHandle(service_);
    if (manager_) CloseServiceHandle(manager_);
    if (device_) device_->stop();
    if (board_) board_->stop();
  }

  // StartService can return while the service is still starting, so the status is polled until it
  // says SERVICE_RUNNING. False means the launch was refused or the wait ran out.
  bool start() {
    if (!StartService(service_, 0, nullptr)) return false;
    SERVICE_STATUS s;
    return wait_for([&] { return QueryServiceStatus(service_, &s) && s.dwCurrentState == SERVICE_RUNNING; });
  }
  // Returns the status that came back with the control. If the call fails, the test is marked
  // failed and the status stays zero, which equals none of the SERVICE_ states.
  SERVICE_STATUS control(DWORD code) {
    SERVICE_STATUS s{};
    EXPECT_TRUE(ControlService(service_, code, &s)) << code << " " << GetLastError();
    return s;
  }
  bool ended() {
    return wait_for([&] { return !scm::process_running(root_, "Zarvel"); });
  }
  // Every poll reads the log from its beginning, so an entry written earlier in the same test
  // counts too. Tests pass a short time when they expect the entry not to come.
  bool logged(DWORD id, int milliseconds = 10000) {
    return wait_for(
        [&] {
          for (DWORD e : ids(entries(root_)))
            if (e == id) return true;
          return false;
        },
        milliseconds);
  }
  std::vector<std::vector<DWORD>> history() const {
    std::vector<std::vector<DWORD>> seen;  // state, controls accepted, check point, wait hint
    for (const auto& h : scm::status_history(root_, "Zarvel"))
      seen.push_back({h.dwCurrentState, h.dwControlsAccepted, h.dwCheckPoint, h.dwWaitHint});
    return seen;
  }

  // Declared first and so destroyed last, after the device and board that serve from its root.
  testkit::TempNet net_;
  fs::path root_;
  std::optional<zarvsim::ZarvDevice> device_;
  std::optional<boardsim::Board> board_;
  boardsim::BoardConsole* console_ = nullptr;  // the board's console firmware, when it has one
  SC_HANDLE manager_ = nullptr, service_ = nullptr;
};

// The snapshot as a reader outside the system sees it.
class SnapshotReader {
 public:
  // Polls for the mapping, since the service may not have created it yet. When it never appears,
  // words_ stays null and open() returns false. A size of 0 maps the whole section.
  SnapshotReader() {
    wait_for([&] { return (mapping_ = OpenFileMapping(FILE_MAP_READ, FALSE, kSharedMemoryName)) != nullptr; });
    if (mapping_) words_ = static_cast<const DWORD*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
  }
  ~SnapshotReader() {
    if (words_) UnmapViewOfFile(words_);
    if (mapping_) CloseHandle(mapping_);
  }
  bool open() const { return words_ != nullptr; }
  // `offset` counts bytes, so offset 40 reads words_[10]. The load is atomic because another
  // process writes these words while the test reads them. open() must be true before the call.
  DWORD word(DWORD offset) const { return std::atomic_ref<const DWORD>(words_[offset / 4]).load(); }

 private:
  HANDLE mapping_ = nullptr;
  const DWORD* words_ = nullptr;
};

// Walks the service through PAUSE, CONTINUE, INTERROGATE and STOP, then compares every status it
// reported along the way.
TEST(LegacyServiceManager, StatusSequenceAndControlTable) {
  LegacyService svc;
  ASSERT_NE(svc.service_, nullptr);
  ASSERT_TRUE(svc.start()) << GetLastError();
  ASSERT_TRUE(svc.logged(VLT_PROGRAM_STARTED));

  // Paused, the worker handles no event; after CONTINUE it handles the one that came meanwhile.
  EXPECT_EQ(svc.control(SERVICE_CONTROL_PAUSE).dwCurrentState, SERVICE_PAUSED);
  svc.device_->inject({1, 1, 0});
  // Proves an absence, so it waits just 300 ms and not the default ten seconds.
  EXPECT_FALSE(svc.logged(VLT_SECURITY_SWITCH_ON, 300));
  // A second PAUSE is accepted, and it leaves another row in the history although the state does
  // not change.
  EXPECT_EQ(svc.control(SERVICE_CONTROL_PAUSE).dwCurrentState, SERVICE_PAUSED);
  EXPECT_EQ(svc.control(SERVICE_CONTROL_INTERROGATE).dwCurrentState, SERVICE_PAUSED);
  EXPECT_EQ(svc.control(SERVICE_CONTROL_CONTINUE).dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(svc.logged(VLT_SECURITY_SWITCH_ON));
  EXPECT_EQ(svc.control(SERVICE_CONTROL_INTERROGATE).dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(svc.control(SERVICE_CONTROL_STOP).dwCurrentState, SERVICE_STOPPED);
  ASSERT_TRUE(svc.ended());
  EXPECT_TRUE(svc.logged(VLT_DISPATCHER_ENDED));

  const DWORD all = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  // After the start-up rows and the first RUNNING come one row per control: three PAUSED for
  // PAUSE, PAUSE and INTERROGATE, two RUNNING for CONTINUE and INTERROGATE, and STOPPED for STOP.
  // An extra or missing report breaks the match.
  const std::vector<std::vector<DWORD>> expected = {
      {SERVICE_START_PENDING, 0, 0, 0},  // the dispatcher, before the service reports
      {SERVICE_START_PENDING, 0, 1, 500}, {SERVICE_START_PENDING, 0, 2, 500}, {SERVICE_RUNNING, all, 0, 0},
      {SERVICE_PAUSED, all, 0, 0},        {SERVICE_PAUSED, all, 0, 0},        {SERVICE_PAUSED, all, 0, 0},
      {SERVICE_RUNNING, all, 0, 0},       {SERVICE_RUNNING, all, 0, 0},       {SERVICE_STOPPED, all, 0, 500}};
  EXPECT_EQ(svc.history(), expected);
}

// Unlike STOP, which goes straight to STOPPED with a wait hint of 500, SHUTDOWN reports
// STOP_PENDING first and ends with a hint of 0.
TEST(LegacyServiceManager, ShutdownControl) {
  LegacyService svc;
  ASSERT_TRUE(svc.start());
  EXPECT_EQ(svc.control(SERVICE_CONTROL_SHUTDOWN).dwCurrentState, SERVICE_STOPPED);
  ASSERT_TRUE(svc.ended());
  auto seen = svc.history();
  // The sizes are unsigned: with fewer than two rows, size() - 2 would wrap to a huge index.
  ASSERT_GE(seen.size(), 2u);
  const DWORD all = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  EXPECT_EQ(seen[seen.size() - 2], (std::vector<DWORD>{SERVICE_STOP_PENDING, all, 1, 500}));
  EXPECT_EQ(seen.back(), (std::vector<DWORD>{SERVICE_STOPPED, all, 0, 0}));
}

TEST(LegacyServiceManager, SnapshotReadFromOutsideAndItsRefreshTrigger) {
  LegacyService svc;
  // Channel -> reading; channel 5 fails and reads as 0.
  const std::vector<std::pair<DWORD, DWORD>> readings = {{0, 502}, {1, 11},  {2, 1210}, {3, 1190}, {4, 253}, {5, 55},
                                                         {6, 305}, {7, 77}, {13, 130}, {14, 140}};
  // The readings are in place before the service starts, so its first pass already finds them.
  for (auto [channel, value] : readings) svc.device_->set_dvm(channel, value);
  // Overrides the 55 set for channel 5, so the snapshot is expected to hold 0 there.
  svc.device_->fail_dvm(5, ERROR_GEN_FAILURE);
  svc.device_->set_ups_status(1);
  ASSERT_TRUE(svc.start());
  SnapshotReader reader;
  ASSERT_TRUE(reader.open());
  // The event starts signalled: a full read at start and a second one at once (ten reads each:
  // channel 16 is answered by the driver library), then the two-minute wait.
  auto dvm_reads = [&] {
    std::size_t n = 0;
    // Counts the requests that reached the device with this code. The pipe test further down sends
    // the same code with 4 and gets channel 4's reading.
    for (const auto& c : svc.device_->controls_seen()) n += c.code == 0x8001E008;
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return dvm_reads() >= 20; }));
  // The device sees a request before its answer lands in the snapshot, so twenty requests alone do
  // not mean that the words are up to date.
  ASSERT_TRUE(wait_for([&] { return reader.word(kChannel14) == 140; }));
  // Temperatures are in tenths of a degree, and the Fahrenheit word keeps whole degrees only: 253
  // is 25.3 C or 77.54 F, stored as 770.
  const std::vector<std::pair<DWORD, DWORD>> words = {
      {0, 0},           {kSuppliesPresent, 3}, {kUpsStatus, 1},  {kWaitingForAc, 0}, {kChannel7, 77},
      {kStarted, 1},    {kChannel5, 0},        {kChannel6, 305}, {kPowerSwitchOn, 1}, {kSecuritySwitch, 0},
      {40, 0},          {kTemperatureF, 770},  {kTemperature, 253}, {kPlus5, 502},   {kChannel1, 11},
      {kPlus12, 1210},  {kMinus12, 1190},      {kChannel13, 130}, {kChannel14, 140}, {kMinus5, 0}};
  for (auto [offset, value] : words) EXPECT_EQ(reader.word(offset), value) << "offset " << offset;

  // Nothing is read again before the two minutes are up, unless someone sets "SharedMemEvent".
  const std::vector<std::pair<DWORD, DWORD>> fahrenheit = {{0, 320}, {1000, 2120}, {static_cast<DWORD>(-5), 310}};
  for (auto [reading, word] : fahrenheit) {
    svc.device_->set_dvm(4, reading);
    // The device already has the new reading, but the snapshot must go on showing the old one
    // until the event is set.
    EXPECT_FALSE(wait_for([&] { return reader.word(kTemperature) == reading; }, 200));
    HANDLE refresh = OpenEvent(EVENT_MODIFY_STATE, FALSE, kRefreshEventName);
    ASSERT_NE(refresh, nullptr);
    SetEvent(refresh);
    CloseHandle(refresh);
    ASSERT_TRUE(wait_for([&] { return reader.word(kTemperature) == reading; })) << reading;
    // Checked without a wait, so the Fahrenheit word has to be in place by the time the Celsius
    // one changes.
    EXPECT_EQ(reader.word(kTemperatureF), word) << reading;
  }
}

TEST(LegacyServiceManager, RefreshedEveryTwoMinutesOfClockTime) {
  LegacyService svc(true, 1000);  // two minutes pass in 120 ms
  ASSERT_TRUE(svc.start());
  SnapshotReader reader;
  ASSERT_TRUE(reader.open());
  // Changed after the start, and no event is set here, so the service has to pick up the new value
  // by its own refreshing.
  svc.device_->set_dvm(0, 499);
  EXPECT_TRUE(wait_for([&] { return reader.word(kPlus5) == 499; }));
}

TEST(LegacyServiceManager, EventsFromTheBoard) {
  // Without a desktop each countdown beeps, waits and shuts down: the clock runs fast.
  LegacyService svc(LegacyService::Hardware::board, 200);
  svc.board_->set_voltage(0, 5.25f);  // exact in binary
  svc.board_->set_temperature(0, 45.5f);
  ASSERT_TRUE(svc.start());
  ASSERT_TRUE(svc.logged(VLT_PROGRAM_STARTED));
  // `ids` is the complete, ordered list of "Zarvel" entries for one case. `shutdown` holds the
  // flags of the expected request; when it is empty, no request may appear.
  struct Case {
    const char* name;
    int reason;  // an indication, or -1: the board's reboot request
    std::vector<DWORD> ids;
    std::vector<std::string> strings;  // of the first id
    std::optional<UINT> shutdown;
  };
  const std::vector<Case> cases = {
      {"CMOS battery low (+5 V on a board)", 1801, {VLT_CMOS_BATTERY_LOW}, {"5.25"}, std::nullopt},
      {"CMOS battery too low", 1802, {VLT_CMOS_BATTERY_TOO_LOW}, {"5.25"}, std::nullopt},
      {"temperature too high", 1808, {VLT_TEMPERATURE_TOO_HIGH, VLT_NO_DESKTOP, VLT_SHUTTING_DOWN}, {"45.5"}, 5},
      {"voltage below its threshold: AC failure without a UPS", 1811,
       {VLT_AC_FAILURE_NO_UPS, VLT_NO_DESKTOP, VLT_SHUTTING_DOWN}, {" "}, 5},
      {"reboot request", -1, {VLT_REBOOT_REQUESTED, VLT_NO_DESKTOP, VLT_REBOOTING}, {}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service runs through all five cases without a restart, so log and requests are measured
    // from where they stand now.
    DWORD first = next_record(svc.root_);
    std::size_t requests_before = shutdown::read_requests(svc.root_).size();
    if (c.reason < 0)
      svc.board_->reboot_request();
    else
      svc.board_->indicate(static_cast<WORD>(c.reason));
    // The last id is awaited because the others come before it in the log.
    ASSERT_TRUE(svc.logged(c.ids.back()));
    // The countdown's guard lets the next one in 15 s of clock time after this one.
    if (c.shutdown) {
      // Two cases end in VLT_SHUTTING_DOWN, and logged() searches the whole log, so for the later
      // one the new request is what shows that its countdown has finished.
      ASSERT_TRUE(wait_for([&] { return shutdown::read_requests(svc.root_).size() > requests_before; }));
    }
    // The driver library logs the board's indications too, on a source of its own.
    std::vector<eventlog::Record> got;
    for (auto& r : entries(svc.root_, first))
      if (r.source == "Zarvel") got.push_back(r);
    EXPECT_EQ(ids(got), c.ids);
    // The comparison above does not stop the test on a mismatch, so got[0] needs this check.
    if (!got.empty()) {
      EXPECT_EQ(got[0].strings, c.strings);
    }
    auto requests = shutdown::read_requests(svc.root_);
    ASSERT_EQ(requests.size(), requests_before + (c.shutdown ? 1 : 0));
    if (c.shutdown) {
      EXPECT_EQ(requests.back().flags, *c.shutdown);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 20 s of clock time: past the guard
  }
  // No supplies, UPS, requirements or error log on a board.
  SnapshotReader reader;
  EXPECT_EQ(reader.word(kSuppliesPresent), 0u);
  EXPECT_EQ(reader.word(kUpsStatus), 0u);
  for (DWORD id : ids(entries(svc.root_))) {
    EXPECT_NE(id, VLT_NO_POWER_REQUIREMENTS);
    EXPECT_NE(id, VLT_NO_SUPPLY_STATUS);
  }
}

// A missing driver does not keep the service from running: it logs VLT_NO_DRIVER and still
// publishes a snapshot, with kStarted and kPowerSwitchOn at 1 and the readings left at 0.
TEST(LegacyServiceManager, WithoutTheDriver) {
  LegacyService svc(false);
  ASSERT_TRUE(svc.start());
  EXPECT_TRUE(svc.logged(VLT_NO_DRIVER));
  SnapshotReader reader;
  ASSERT_TRUE(reader.open());
  EXPECT_EQ(reader.word(kStarted), 1u);
  EXPECT_EQ(reader.word(kPowerSwitchOn), 1u);
  EXPECT_EQ(reader.word(kTemperatureF), 0u);  // no refresher
  EXPECT_EQ(reader.word(kPlus5), 0u);
}

// Launches the program directly instead of through the service manager. It logs its start, finds
// that it is not a service, shows one message box and still exits with code 0.
TEST(LegacyCommandLine, RunsOnlyAsAService) {
  testkit::TempNet net("LEGACY");
  put_dword(net.root(), "SOFTWARE\\Veltro\\Orvanta\\Zarvel", "RunCount", 0);
  put_dword(net.root(), "SOFTWARE\\Veltro\\Orvanta\\Zarvel", "LocalLogEnable", 1);
  pid_t pid = 0;
  // posix_spawn takes non-const argument strings, hence the cast. The array must end in a null
  // pointer.
  char* argv[] = {const_cast<char*>(VLTZRVSR2_PATH), nullptr};
  ASSERT_EQ(posix_spawn(&pid, VLTZRVSR2_PATH, nullptr, nullptr, argv, environ), 0);
  EXPECT_EQ(testkit::wait_child(pid, std::chrono::seconds(10)), 0);
  std::vector<std::string> boxes;
  for (const auto& r : ui::read_spool(net.root())) boxes.push_back(r.box.caption + ": " + r.box.text);
  EXPECT_EQ(boxes, std::vector<std::string>{"Veltro Zarvel: Cannot run as EXE (may only be run as a service.)"});
  EXPECT_EQ(ids(entries(net.root())), (std::vector<DWORD>{VLT_PROGRAM_STARTED, VLT_NOT_A_SERVICE}));
}

// --- the legacy request pipe of the running service ---------------------------------------------

constexpr const char* kRequestPipe = "\\\\.\\pipe\\QorZarv";

// The service can be RUNNING before its pipe exists, and WaitNamedPipe fails at once when there is
// no pipe of that name. The outer loop therefore does the waiting.
bool pipe_listens() {
  return wait_for([] { return WaitNamedPipe(kRequestPipe, 1) != FALSE; });
}

// One request of `size` bytes (code, status 0, then `word8`); the reply, empty when none came.
std::vector<BYTE> legacy_call(DWORD code, DWORD word8, DWORD size = 208) {
  // `size` must be at least 12, because word8 fills bytes 8 to 11. The reply buffer is larger than
  // the request since some answers are longer.
  std::vector<BYTE> request(size, 0), reply(4000, 0);
  std::memcpy(request.data(), &code, 4);
  std::memcpy(request.data() + 8, &word8, 4);
  DWORD got = 0;
  // A failed call counts as zero bytes received, so callers see an empty reply and need no
  // separate error path.
  if (!pipes::transact(kRequestPipe, request.data(), size, reply.data(), 4000, &got, 20000)) got = 0;
  reply.resize(got);
  return reply;
}
// Reads four bytes at a byte offset; offset 8 needs a reply of at least 12 bytes. A shorter reply
// gives 0xFFFFFFFF, which matches no value the tests compare with.
DWORD reply_word(const std::vector<BYTE>& reply, DWORD offset) {
  DWORD v = 0xFFFFFFFF;
  if (reply.size() >= offset + 4) std::memcpy(&v, reply.data() + offset, 4);
  return v;
}

TEST(LegacyRequestPipe, EachDriverTypeAnswersItsCodes) {
  struct Case {
    DWORD code, word8, size;
    DWORD reply_code, status, reply_word8;  // 0xFFFFFFFF: not checked
  };
  // Code 0x812 is answered with 1 in the first word here and with 2 on a board; the other codes in
  // both tables come back unchanged. Word 4 with 0x8001E008 asks for channel 4, hence 253.
  const std::vector<Case> tessel = {
      {0x812, 0, 208, 1, 0, 0xFFFFFFFF},
      {0x812, 0, 12, 1, 0, 0xFFFFFFFF},
      {0x8001E008, 4, 12, 0x8001E008, 0, 253},
      {0x8001E000, 0, 12, 0x8001E000, 1, 0xFFFFFFFF},  // the worker's events stay the worker's
  };
  // In the rows with status 1 the word at offset 8 returns as it was sent: 99 and 5.
  const std::vector<Case> board = {
      {0x812, 0, 208, 2, 0, 0xFFFFFFFF},
      {0x8001E014, 0, 12, 0x8001E014, 0, 0xFFFFFFFF},
      {0x8001E018, 7, 12, 0x8001E018, 0, 1},
      {0x8001E024, 7, 12, 0x8001E024, 0, 1},
      {0x8001E028, 7, 12, 0x8001E028, 0, 0},
      {0x8001E030, 99, 12, 0x8001E030, 1, 99},  // the watchdog is the Tessel driver's
      {0x8001E0F0, 5, 208, 0x8001E0F0, 1, 5},
      {0x816, 0, 208, 0x816, 0, 0xFFFFFFFF},
  };
  for (auto hardware : {LegacyService::Hardware::tessel, LegacyService::Hardware::board}) {
    LegacyService svc(hardware, 1);
    // Gives the 253 that the Tessel table expects; with a board, device_ is empty.
    if (svc.device_) svc.device_->set_dvm(4, 253);
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(pipe_listens());
    for (const Case& c : hardware == LegacyService::Hardware::board ? board : tessel) {
      auto reply = legacy_call(c.code, c.word8, c.size);
      // The reply is as long as the request, 12 or 208 bytes. The assertion ends the test here,
      // before the words of a short reply are compared.
      ASSERT_EQ(reply.size(), c.size) << std::hex << c.code;
      EXPECT_EQ(reply_word(reply, 0), c.reply_code) << std::hex << c.code;
      EXPECT_EQ(reply_word(reply, 4), c.status) << std::hex << c.code;
      if (c.reply_word8 != 0xFFFFFFFF) {
        EXPECT_EQ(reply_word(reply, 8), c.reply_word8) << std::hex << c.code;
      }
    }
  }
}

// A client that connects and never writes holds only its own instance, and only for the read
// bound (10 s of the service's clock, here 100 ms): the others are answered meanwhile.
TEST(LegacyRequestPipe, SilentClientHoldsOnlyItsOwnInstance) {
  LegacyService svc(LegacyService::Hardware::tessel, 100);
  ASSERT_TRUE(svc.start());
  ASSERT_TRUE(pipe_listens());
  // Opening the pipe takes up one instance. The handle is overlapped so that the read below can be
  // given a time limit.
  HANDLE silent = CreateFile(kRequestPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(silent, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reply_word(legacy_call(0x812, 0, 12), 0), 1u) << i;
  BYTE byte = 0;
  DWORD got = 0;
  // The 20 s limit is far beyond the service's 100 ms bound, so the read has to fail because the
  // service closed its end. GetLastError must be read straight after it, before another call can
  // change the error.
  EXPECT_FALSE(io::read_within(silent, &byte, 1, &got, 20000));  // dropped, not timed out here
  EXPECT_NE(GetLastError(), ERROR_TIMEOUT);
  CloseHandle(silent);
  EXPECT_TRUE(svc.logged(VLT_PIPE_READ_FAILED));
  // The service goes on answering after it has dropped the silent client.
  EXPECT_EQ(reply_word(legacy_call(0x812, 0, 12), 0), 1u);
}

// A request with text fields (1 to 5); the reply.
std::vector<BYTE> legacy_texts(DWORD code, std::vector<std::string> fields, DWORD size = 208) {
  // The buffer is always 208 bytes, eight of header and five fields of 40. `size` only decides how
  // much of it is sent.
  std::vector<BYTE> request(208, 0), reply(4000, 0);
  std::memcpy(request.data(), &code, 4);
  // Field 2 starts at byte 48 and field 5 at byte 168. A text may take at most 40 bytes, and the
  // zeros already in the buffer end a shorter one.
  for (size_t f = 0; f < fields.size(); ++f) std::memcpy(request.data() + 8 + 40 * f, fields[f].data(), fields[f].size());
  DWORD got = 0;
  if (!pipes::transact(kRequestPipe, request.data(), size, reply.data(), 4000, &got, 60000)) got = 0;
  reply.resize(got);
  return reply;
}
// "?" marks a reply too short to hold the field, as distinct from an empty text. strnlen stops at
// 40 because a full field has no terminating zero.
std::string reply_text(const std::vector<BYTE>& reply, DWORD offset) {
  if (reply.size() < offset + 40) return "?";
  return std::string(reinterpret_cast<const char*>(reply.data() + offset), strnlen(reinterpret_cast<const char*>(reply.data() + offset), 40));
}

// svc_ is constructed before SetUp runs, so the console exists when its state is changed, and the
// change is complete before the service starts.
class LegacyConsoleRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.console_->Update([](boardsim::ConsoleBoardState& s) {
      for (auto& [label, value] : s.board_state) {
        // Labels must match exactly, leading tabs included. The two values are unusual words so
        // that the tests can recognise them in replies.
        if (label == "\t\tReset:") value = "RESET-SLOT";
        if (label == "\t\tPowerControl:") value = "POWER-SLOT";
      }
    });
    ASSERT_TRUE(svc_.start());
    ASSERT_TRUE(pipe_listens());
  }
  LegacyService svc_{LegacyService::Hardware::board_console, 20};
};

TEST_F(LegacyConsoleRequests, ActionsAndStateNeedTheLogin) {
  struct Case {
    DWORD code;
    const char* password;
    DWORD status;
    std::vector<std::string> executed;  // what the board's console did for it
  } cases[] = {
      {0x81D, "secret", 0, {"login accepted", "logout"}},
      {0x81D, "wrong", 1, {"login refused"}},
      {0x818, "secret", 0, {"login accepted", "reboot server", "logout"}},
      {0x819, "wrong", 1, {"login refused"}},
      {0x81C, "secret", 0, {"login accepted", "reboot bvx", "logout"}},
  };
  for (const Case& c : cases) {
    // The console keeps one growing list, so each case compares only what was added after this
    // point. A refused login adds a single entry, with no action and no logout after it.
    size_t before = svc_.console_->Executed().size();
    auto reply = legacy_texts(c.code, {"operator", c.password});
    ASSERT_EQ(reply.size(), 208u) << std::hex << c.code;
    EXPECT_EQ(reply_word(reply, 4), c.status) << std::hex << c.code << " " << c.password;
    auto all = svc_.console_->Executed();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.executed) << std::hex << c.code;
  }
  // This reply carries two texts in the layout of the request fields, at bytes 8 and 48.
  auto slots = legacy_texts(0x81E, {"operator", "secret"});
  EXPECT_EQ(reply_word(slots, 4), 0u);
  EXPECT_EQ(reply_text(slots, 8), "RESET-SLOT");
  EXPECT_EQ(reply_text(slots, 48), "POWER-SLOT");
  // This reply has another layout: the status is at offset 0, followed by 24 rows of 128 bytes (4
  // + 24 * 128 = 3076). Row 10 starts at byte 1284.
  auto state = legacy_texts(0x81F, {"operator", "secret"});
  ASSERT_EQ(state.size(), 3076u);
  EXPECT_EQ(reply_word(state, 0), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(state.data() + 4 + 10 * 128)), "RESET-SLOT");
  // Sends only 12 bytes, the header and four letters of the user name, so no password arrives. The
  // refusal still has the full reply length, with status 1.
  auto refused = legacy_texts(0x81F, {"operator", "wrong"}, 12);
  ASSERT_EQ(refused.size(), 3076u);
  EXPECT_EQ(reply_word(refused, 0), 1u);
}

// The line settings go out as speed, parity, data bits, "/", stop bits, flow.
TEST_F(LegacyConsoleRequests, ConsoleAndPagerSettings) {
  // Fields are split at spaces. "9600 N H" and "8 1" combine to 9600N8/1H, which follows the
  // number and ATZ in the console setting and follows ATS0=1 in the auto-answer setting.
  auto reply = legacy_texts(0x820, {"operator secret", "ATZ ATS0=1", "5551234 9600 N H", "8 1"});
  EXPECT_EQ(reply_word(reply, 4), 0u);
  auto state = svc_.console_->State();
  EXPECT_EQ(state.console, "5551234 ATZ 9600N8/1H");
  EXPECT_EQ(state.autoanswer, "ATS0=1 9600N8/1H");
  // The pager string takes its words out of field order: 77 from field 2 comes after the line
  // settings, and "999 pw" is turned round to "pw 999".
  reply = legacy_texts(0x821, {"operator secret", "ATDT 77", "5551234 2400 E X", "7 2", "999 pw"});
  EXPECT_EQ(reply_word(reply, 4), 0u);
  EXPECT_EQ(svc_.console_->State().pager, "5551234 ATDT 2400E7/2X 77 pw 999");
  // A missing word: status 1 and no login at all.
  size_t before = svc_.console_->Executed().size();
  // The fourth field lacks its stop bits. Even a refused login adds an entry to Executed(), so an
  // unchanged size shows that none was tried.
  reply = legacy_texts(0x820, {"operator secret", "ATZ ATS0=1", "5551234 9600 N H", "8"});
  EXPECT_EQ(reply_word(reply, 4), 1u);
  EXPECT_EQ(svc_.console_->Executed().size(), before);
}

// A board password changes only after the user's login with the current one (field 4).
TEST_F(LegacyConsoleRequests, PasswordChangeNeedsTheUsersLogin) {
  // The fields are the user, the kind of change, the new password and the current one. A refusal
  // must leave the board without a user entry.
  auto refused = legacy_texts(0x817, {"operator", "Modified", "newpass", "wrong"});
  EXPECT_EQ(reply_word(refused, 4), 1u);
  EXPECT_EQ(svc_.board_->snapshot().users.count("operator"), 0u);
  auto accepted = legacy_texts(0x817, {"operator", "Modified", "newpass", "secret"});
  EXPECT_EQ(reply_word(accepted, 4), 0u);
  auto users = svc_.board_->snapshot().users;
  // Must hold before the next line, because operator[] would create a missing user.
  ASSERT_EQ(users.count("operator"), 1u);
  EXPECT_EQ(users["operator"].password, "newpass");
}

// Two console requests at once: each gets its own session's answer.
TEST_F(LegacyConsoleRequests, ConcurrentRequestsBothAnswered) {
  // Each thread writes a vector of its own, and both are joined before the results are read, so no
  // lock is needed.
  std::vector<BYTE> first, second;
  std::thread a([&] { first = legacy_texts(0x81E, {"operator", "secret"}); });
  std::thread b([&] { second = legacy_texts(0x81D, {"operator", "secret"}); });
  a.join();
  b.join();
  EXPECT_EQ(reply_word(first, 4), 0u);
  EXPECT_EQ(reply_text(first, 8), "RESET-SLOT");
  EXPECT_EQ(reply_word(second, 4), 0u);
}

}  // namespace
