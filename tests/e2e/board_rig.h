// A board server and a management console's machine on one temporary net.
//
// The server SRV1 has the board simulator at "\\.\KPX" with its console firmware (one account),
// reachable through the board device and through the board's modem port, and runs VltZrvSr2
// under its own service manager, so "\\SRV1\pipe\QorZarv" answers the legacy requests and the
// service's driver library sends the thresholds of SRV1's registry to the board. The console's
// machine CONSOLE is this process: its modem server's MODEM1 reaches the same board at kPhone,
// and its platform setting "Modems" names that modem. Every wait is bounded.
#pragma once
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/board.h"
#include "boardsim/board_console.h"
#include "boardsim/board_console_firmware.h"
#include "boardsim/modem_port.h"
#include "modemsim/modem_server.h"
#include "plat/eventlog.h"
#include "plat/pipes.h"
#include "plat/registry.h"
#include "plat/scm.h"
#include "plat/testing/temp_machine.h"
#include "plat/testing/wait.h"

namespace boardrig {

namespace fs = std::filesystem;

inline constexpr const char* kServer = "SRV1";
inline constexpr const char* kConsoleMachine = "CONSOLE";
inline constexpr const char* kUser = "operator";
inline constexpr const char* kPassword = "secret";
inline constexpr const char* kPhone = "5551234";
inline constexpr const char* kLegacyPipe = "\\\\SRV1\\pipe\\QorZarv";
inline constexpr const char* kThresholdKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL";

using plat::testkit::wait_for;

// One legacy request with text fields (1 to 5) and its reply; `ok` false when the exchange
// did not complete within its bound.
struct LegacyReply {
  bool ok = false;
  std::vector<BYTE> bytes;
  DWORD word(DWORD offset) const {
    DWORD v = 0xFFFFFFFF;
    if (bytes.size() >= offset + 4) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
  }
  DWORD status() const { return word(4); }
};

inline LegacyReply legacy_request(DWORD code, const std::vector<std::string>& fields = {}, DWORD reply_size = 208) {
  std::vector<BYTE> request(208, 0);
  std::memcpy(request.data(), &code, 4);
  for (std::size_t f = 0; f < fields.size() && f < 5; ++f)
    std::memcpy(request.data() + 8 + 40 * f, fields[f].data(), std::min<std::size_t>(fields[f].size(), 39));
  LegacyReply reply;
  reply.bytes.resize(reply_size);
  DWORD got = 0;
  reply.ok = plat::pipes::transact(kLegacyPipe, request.data(), 208, reply.bytes.data(), reply_size, &got, 30000) != FALSE;
  reply.bytes.resize(reply.ok ? got : 0);
  return reply;
}

class BoardServerRig {
 public:
  BoardServerRig() : net_(kConsoleMachine, {kServer}) {
    server_root_ = net_.root(kServer);
    for (auto [name, value] : {std::pair{"RunCount", 0u}, {"LocalLogEnable", 1u}, {"BeepEnable", 0u}})
      put_dword("SOFTWARE\\Veltro\\Orvanta\\Zarvel", name, value);
    plat::eventlog::register_source(kServer, "Zarvel", VLTMSG_PATH);

    // The board: its console firmware with the account, on the device and on its modem port.
    boardsim::ConsoleBoardState state;
    state.user = kUser;
    state.password = kPassword;
    auto firmware = std::make_unique<boardsim::BoardConsoleFirmware>(state);
    console_ = &firmware->console();
    port_.emplace(server_root_, "KPX", *firmware);
    board_.set_console(std::move(firmware));
    board_.serve(server_root_);

    // The console machine's modem, dialling the server's board.
    modems_.emplace(std::vector<std::string>{"MODEM1"});
    modems_->AddRemoteBoard(kPhone, kServer);
    std::string entry = std::string(kConsoleMachine) + ":MODEM1";
    std::vector<BYTE> multi(entry.begin(), entry.end());
    multi.insert(multi.end(), {0, 0});
    plat::registry::write_value(net_.root(), plat::settings::kKey, "Modems", plat::REG_MULTI_SZ, multi);

    manager_ = plat::OpenSCManager(kServer, nullptr, plat::SC_MANAGER_ALL_ACCESS);
    service_ = plat::CreateService(manager_, "Zarvel", "Veltro Zarvel", plat::SERVICE_ALL_ACCESS,
                                   plat::SERVICE_WIN32_OWN_PROCESS, plat::SERVICE_DEMAND_START,
                                   plat::SERVICE_ERROR_NORMAL, VLTZRVSR2_PATH, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
    // The service's clock runs ten times faster: its start-up steps and its stop's last wait
    // pass in a tenth of the time, and its bounds still leave the board room to answer.
    std::string env = "ZARVEL_CLOCK_SCALE=10";
    std::vector<BYTE> env_multi(env.begin(), env.end());
    env_multi.insert(env_multi.end(), {0, 0});
    plat::registry::write_value(server_root_, std::string(plat::scm::kServicesKey) + "\\Zarvel", "Environment",
                                plat::REG_MULTI_SZ, env_multi);
  }
  ~BoardServerRig() {
    StopService();
    if (service_) plat::CloseServiceHandle(service_);
    if (manager_) plat::CloseServiceHandle(manager_);
    modems_.reset();
    port_->Stop();  // its thread calls the console: ended before the board (and its console) goes
    board_.stop();
  }
  BoardServerRig(const BoardServerRig&) = delete;
  BoardServerRig& operator=(const BoardServerRig&) = delete;

  // Starts the service; true once it runs and its legacy pipe takes clients.
  bool StartService() {
    if (service_ == nullptr || !plat::StartService(service_, 0, nullptr)) return false;
    plat::SERVICE_STATUS s;
    if (!wait_for([&] { return plat::QueryServiceStatus(service_, &s) && s.dwCurrentState == plat::SERVICE_RUNNING; }))
      return false;
    return wait_for([] { return plat::WaitNamedPipe(kLegacyPipe, 1) != FALSE; });
  }
  void StopService() {
    if (!plat::scm::process_running(server_root_, "Zarvel")) return;
    plat::SERVICE_STATUS s;
    plat::ControlService(service_, plat::SERVICE_CONTROL_STOP, &s);
    wait_for([&] { return !plat::scm::process_running(server_root_, "Zarvel"); });
  }

  // A DWORD in the server's registry, read directly (not through the service).
  std::optional<DWORD> ServerDword(const char* key, const char* name) const {
    return plat::registry::read_dword(server_root_, key, name);
  }
  void put_dword(const char* key, const char* name, DWORD value) const {
    const BYTE* b = reinterpret_cast<const BYTE*>(&value);
    plat::registry::write_value(server_root_, key, name, plat::REG_DWORD, {b, b + 4});
  }

  const fs::path& console_root() const { return net_.root(); }
  const fs::path& server_root() const { return server_root_; }
  boardsim::Board& board() { return board_; }
  boardsim::BoardConsole& console() { return *console_; }
  modemsim::ModemServer& modems() { return *modems_; }

 private:
  plat::testkit::TempNet net_;
  fs::path server_root_;
  // The modem port outlives the board: the console answers through it until the board goes.
  std::optional<boardsim::ModemPort> port_;
  boardsim::Board board_;
  boardsim::BoardConsole* console_ = nullptr;  // the board's console firmware
  std::optional<modemsim::ModemServer> modems_;
  plat::SC_HANDLE manager_ = nullptr, service_ = nullptr;
};

}  // namespace boardrig
