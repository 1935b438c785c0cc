// The board page's logic: logging into the management board and out, the sixteen alert
// thresholds (validation, units, defaults, load and apply), the current readings and their
// refresh timer, and the board and server actions, in network mode (the earlier service's legacy
// request pipe and the server's registry) or in modem mode (the board's console). It works on
// its window through plat::Controls by control id, so the same code drives the Qt page and the
// tests' control table.
#pragma once
#include <functional>
#include <string>

#include "board_console.h"
#include "board_session.h"
#include "plat/controls.h"
#include "plat/types.h"

namespace cfgkpx {

// Control ids of the page (dialog 429).
namespace id {
// Threshold edits.
inline constexpr int kTempHigh = 1015, kTempLow = 1016, kTempRising = 1018, kTempStart = 1019;
inline constexpr int kRemoteHigh = 1017, kRemoteLow = 1027, kRemoteRising = 1029, kRemoteStart = 1030;
inline constexpr int kPlus12High = 1000, kMinus12High = 1001, kPlus5High = 1002, kMinus5High = 1003;
inline constexpr int kPlus12Low = 1010, kMinus12Low = 1011, kPlus5Low = 1012, kMinus5Low = 1013;
// Reading edits (read-only).
inline constexpr int kTempCurrent = 1025, kRemoteCurrent = 1031;
inline constexpr int kPlus12Current = 1008, kMinus12Current = 1009, kPlus5Current = 1022, kMinus5Current = 1024;
// Buttons and boxes.
inline constexpr int kCelsius = 1014;
inline constexpr int kLogin = 1021;
inline constexpr int kApplyNow = 1023;
inline constexpr int kResetDefaults = 1028;
inline constexpr int kAutoRefresh = 1039;
inline constexpr int kUpdateBios = 1020, kUpdateApp = 1032, kKpxReset = 1033, kKpxReboot = 1038;
inline constexpr int kStatus = 1037, kPassword = 1061, kConsole = 1065, kPager = 1066;
inline constexpr int kServerReboot = 1036, kServerReset = 1068, kPowerDown = 1035;
// Statics and frames.
inline constexpr int kStartLabel = 1043;
inline constexpr int kConnectionType = 1040;
inline constexpr int kStatusLine = 1045;
inline constexpr int kConnectionLabel = 1047;
inline constexpr int kTemperatureGroup = 1048, kVoltageGroup = 1049, kBoardGroup = 1050, kServerGroup = 1051;
}  // namespace id

// Every child control of the page, which the login states enable and disable as one.
extern const int kPageControls[];
extern const int kPageControlCount;

// One threshold edit: its id, its name in messages, its registry value and its default.
struct ThresholdField {
  int edit;
  const char* name;
  const char* value;
  const char* default_text;
};
// The eight temperature and eight voltage fields in the order they are validated.
extern const ThresholdField kVoltageFields[8];
extern const ThresholdField kTemperatureFields[8];

inline constexpr const char* kThresholdKey = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL";
inline constexpr UINT_PTR kRefreshTimer = 787;
inline constexpr DWORD kNetworkRefreshPeriod = 40000;
inline constexpr DWORD kModemRefreshPeriod = 60000;
inline constexpr DWORD kReadingsTimeout = 10000;
inline constexpr DWORD kPasswordTimeout = 30000;

// The page's modal dialogs, each run with the page as parent. A runner left empty is a dialog
// that is not there: its button does nothing.
struct BoardDialogs {
  // LoginKPX: 1 after a login (the session then holds the credentials and, in modem mode, the
  // console handle), 0 when cancelled.
  std::function<INT_PTR(BoardSession&)> login;
  std::function<void(const BoardSession&)> status;
  // PasswordKPX: IDOK with the new password, else IDCANCEL.
  std::function<INT_PTR(const BoardSession&, std::string*)> password;
  std::function<void(const BoardSession&)> console;
  std::function<void(const BoardSession&)> pager;
};

// "The %s value is empty or formated incorrectly." with the field's name, in a box of no owner.
void ShowFormatError(const char* name);

class ConfigureKPX {
 public:
  ConfigureKPX(plat::Controls& controls, BoardSession& session, BoardConsole& console, BoardDialogs dialogs);

  // Handlers, as the window calls them once its controls exist.
  BOOL OnInitDialog();
  void OnShowWindow();
  void OnTimer(UINT_PTR timer);
  void OnLogin();
  void OnApplyNow();
  void OnResetDefaults();
  void OnCelsius();
  void OnAutoRefresh();
  void OnUpdateBios();
  void OnUpdateApp();
  void OnKpxReset();
  void OnKpxReboot();
  void OnServerReboot();
  void OnServerReset();
  void OnPowerDown();
  void OnStatus();
  void OnPassword();
  void OnConsole();
  void OnPager();
  void OnDestroy();

  void SetLoggedOutState();
  void SetLoggedInState();
  void Logout();
  void Disconnect();
  void SetStatus(const std::string& text);

  BOOL ValidateThresholds();
  BOOL ValidateVoltages();
  BOOL ValidateTemperatures();
  BOOL LoadThresholdsFromRegistry();
  void LoadThresholdsFromConsole();
  void ApplyToRegistry();
  void ApplyToConsole();
  void CompleteNetworkLogin();
  void CompleteModemLogin();
  void LoadValuesFromNetwork();
  void LoadValuesFromConsole();
  void RefreshValuesFromConsole();

  bool logged_in() const { return logged_in_; }
  bool server_powered() const { return server_powered_; }
  bool power_control_supported() const { return power_control_supported_; }
  bool reset_supported() const { return reset_supported_; }
  const TemperatureAlertRecord& temperature_alerts() const { return temperature_alerts_; }
  const VoltageAlertRecord& voltage_alerts() const { return voltage_alerts_; }

  // Writes one registry value of the thresholds; RegSetValueEx unless a test stands in.
  using ValueWriter = std::function<LONG(HKEY key, const char* name, DWORD value)>;
  void set_value_writer(ValueWriter writer) { write_value_ = std::move(writer); }

 private:
  // One board or server action of the common pattern.
  struct Action;
  void RunAction(const Action& action);

  bool network() const { return session_.mode == MODE_NETWORK; }
  const char* machine() const { return session_.machine.c_str(); }
  std::string ErrorCaption() const { return session_.machine + " (ERROR)"; }
  int Box(const std::string& text, const std::string& caption, UINT type, bool owned = true);
  void ConsoleErrorBox();
  void EnableAll(bool enable);
  void TickCelsius();
  void ShowServerPowered(bool powered);
  void ApplyFeatureTexts(std::string power_control, std::string reset);
  bool OpenThresholdKey(HKEY* root, HKEY* key);
  BOOL WriteThresholdValue(HKEY key, const char* value_name, const char* message_name, const std::string& text,
                           int scale, int addend);

  plat::Controls& c_;
  BoardSession& session_;
  BoardConsole& console_;
  BoardDialogs dialogs_;
  ValueWriter write_value_;

  KpxStateRecord board_state_{};
  TemperatureAlertRecord temperature_alerts_{};
  VoltageAlertRecord voltage_alerts_{};
  VoltageRecord voltages_{};
  TemperatureRecord temperatures_{};
  BOOL unit_conversion_enabled_ = TRUE;
  BOOL first_show_done_ = FALSE;
  BOOL logged_in_ = FALSE;
  BOOL server_powered_ = TRUE;
  // Unknown until a login reads the board's features: absent until then.
  BOOL power_control_supported_ = FALSE;
  BOOL reset_supported_ = FALSE;
  bool busy_ = false;  // inside a handler: a refresh tick is skipped (pages::HandlerScope)
};

}  // namespace cfgkpx
