// What the board page asks of the board's console in modem mode: the console API's commands on
// the session's handle, its last error, and the end of a session (its waiting alerts drained into
// the event log, then the connection terminated). The page reaches them through this interface
// so that its tests can play the board.
#pragma once
#include "KpxConsole.h"
#include "plat/types.h"

namespace cfgkpx {

class BoardConsole {
 public:
  virtual ~BoardConsole() = default;

  virtual BOOL GetTemperatureAlerts(KpxConsoleHandle handle, TemperatureAlertRecord* record) = 0;
  virtual BOOL GetVoltageAlerts(KpxConsoleHandle handle, VoltageAlertRecord* record) = 0;
  virtual BOOL SetTemperatureAlerts(KpxConsoleHandle handle, const TemperatureAlertRecord* record) = 0;
  virtual BOOL SetVoltageAlerts(KpxConsoleHandle handle, const VoltageAlertRecord* record) = 0;
  virtual BOOL GetTemperatures(KpxConsoleHandle handle, TemperatureRecord* record) = 0;
  virtual BOOL GetVoltages(KpxConsoleHandle handle, VoltageRecord* record) = 0;
  virtual BOOL GetKpxState(KpxConsoleHandle handle, KpxStateRecord* record) = 0;
  virtual BOOL ResetKpx(KpxConsoleHandle handle) = 0;
  virtual BOOL RebootKpx(KpxConsoleHandle handle) = 0;
  virtual BOOL RebootServer(KpxConsoleHandle handle) = 0;
  virtual BOOL ResetServer(KpxConsoleHandle handle) = 0;
  virtual BOOL PowerdownServer(KpxConsoleHandle handle) = 0;
  virtual BOOL PowerupServer(KpxConsoleHandle handle) = 0;
  virtual BOOL UpdateKpxSoftware(KpxConsoleHandle handle, int which) = 0;
  virtual DWORD GetLastError(KpxConsoleHandle handle) = 0;
  // DrainKpxAlerts: TRUE when at least one alert was taken.
  virtual BOOL DrainAlerts(KpxConsoleHandle handle) = 0;
  virtual void Terminate(KpxConsoleHandle handle) = 0;
};

// The driver library's console API.
class ZrvConsole : public BoardConsole {
 public:
  BOOL GetTemperatureAlerts(KpxConsoleHandle handle, TemperatureAlertRecord* record) override;
  BOOL GetVoltageAlerts(KpxConsoleHandle handle, VoltageAlertRecord* record) override;
  BOOL SetTemperatureAlerts(KpxConsoleHandle handle, const TemperatureAlertRecord* record) override;
  BOOL SetVoltageAlerts(KpxConsoleHandle handle, const VoltageAlertRecord* record) override;
  BOOL GetTemperatures(KpxConsoleHandle handle, TemperatureRecord* record) override;
  BOOL GetVoltages(KpxConsoleHandle handle, VoltageRecord* record) override;
  BOOL GetKpxState(KpxConsoleHandle handle, KpxStateRecord* record) override;
  BOOL ResetKpx(KpxConsoleHandle handle) override;
  BOOL RebootKpx(KpxConsoleHandle handle) override;
  BOOL RebootServer(KpxConsoleHandle handle) override;
  BOOL ResetServer(KpxConsoleHandle handle) override;
  BOOL PowerdownServer(KpxConsoleHandle handle) override;
  BOOL PowerupServer(KpxConsoleHandle handle) override;
  BOOL UpdateKpxSoftware(KpxConsoleHandle handle, int which) override;
  DWORD GetLastError(KpxConsoleHandle handle) override;
  BOOL DrainAlerts(KpxConsoleHandle handle) override;
  void Terminate(KpxConsoleHandle handle) override;
};

}  // namespace cfgkpx
