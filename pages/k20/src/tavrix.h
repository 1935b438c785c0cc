// The K20 page's logic: it reads and sets the thresholds, watchdog and alert enables of the
// server's K20 through the monitoring service's request pipe, shows the current values, fan and
// door, and lists the BIOS event log. It works on its window through plat::Controls by control
// id, so the same code drives the Qt page and the tests' control table.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "msglib/zrvobject.h"
#include "plat/controls.h"
#include "plat/registry.h"
#include "plat/types.h"

namespace tavrix {

// Control ids of the page (dialog 129).
namespace id {
inline constexpr int kCancel = 2;
inline constexpr int kWatchdog = 1024;
inline constexpr int kDoor = 1037;
inline constexpr int kFan = 1038;
inline constexpr int kAutoRefresh = 1048;
inline constexpr int kApplyNow = 1049;
inline constexpr int kBiosLog = 1050;
inline constexpr int kBiosLogLabel = 1073;
inline constexpr int kSlot1Label = 1071;
inline constexpr int kSlot2Label = 1072;
// The BIOS log dialog's list (dialog 130).
inline constexpr int kBiosLogList = 1051;
}  // namespace id

inline constexpr int kSensors = 7;
inline constexpr int kKinds = 4;
// Threshold columns in record order: Upper Fatal, Upper Warning, Lower Fatal, Lower Warning.
struct ThresholdColumn {
  const char* heading;
  DWORD read_code, write_code;
  int edits[kSensors];  // one per sensor row
};
extern const ThresholdColumn kColumns[kKinds];
extern const int kCurrentValueIds[kSensors];
extern const int kEnableIds[kSensors];
extern const std::uint32_t kEnableBits[kSensors];
extern const char* const kRowLabels[kSensors];

inline constexpr UINT_PTR kRefreshTimer = 1048;
inline constexpr DWORD kRefreshPeriod = 20000;
// A BIOS log never holds more entries than this; a peer that keeps answering is cut off here.
inline constexpr int kMaxBiosLogEntries = 4096;

// The page's one connection to the service (the BIOS log dialog borrows it).
class K20Link {
 public:
  virtual ~K20Link() = default;
  // Opens the request pipe for driver type 8.
  virtual bool Open(const std::string& pipe_name) = 0;
  // Request 1002 with a K20 control code: the plug-in's result or an error, and the reply.
  virtual DWORD IoControl(DWORD code, const void* input, DWORD length, std::string* reply) = 0;
};

// The link over the message library's connection object.
class ZrvLink : public K20Link {
 public:
  bool Open(const std::string& pipe_name) override;
  DWORD IoControl(DWORD code, const void* input, DWORD length, std::string* reply) override;

 private:
  ZrvObject connection_;
};

// One registry key, opened on a named machine.
class RemoteKey {
 public:
  ~RemoteKey() { Close(); }
  LONG Open(const char* sub_key, const char* machine, HKEY root);
  LONG QueryDword(const char* name, DWORD* out);
  void Close();

 private:
  HKEY key_ = nullptr;
};

// The BIOS error log dialog (dialog 130) over the page's connection.
class CBiosLogDialog {
 public:
  CBiosLogDialog(plat::Controls& controls, K20Link& link) : controls_(controls), link_(link) {}
  // Fills the list; false when the dialog ends at once (with result 0) after its message.
  bool OnInitDialog();

 private:
  bool ReadLog();
  plat::Controls& controls_;
  K20Link& link_;
};

class CTavrix {
 public:
  // `run_bios_log` runs the BIOS log dialog modally over the link and returns its result.
  using BiosLogRunner = std::function<INT_PTR(K20Link&)>;
  CTavrix(plat::Controls& controls, K20Link& link, std::string machine, BiosLogRunner run_bios_log);

  // Handlers, as the window calls them once its controls exist.
  void OnInitDialog();
  void OnApplyNow();
  void OnAutoRefresh();
  void OnTimer(UINT_PTR timer);
  void OnBiosErrorLog();
  void OnCancel();

  bool LoadAll();
  bool LoadThresholds();
  bool LoadCurrentValues();
  bool LoadEnables();
  bool SaveAll();
  bool SaveThresholds();
  bool SaveEnables();
  bool ValidateInputs();
  void ReadOptions();

  bool connected() const { return connected_; }

 private:
  bool Read(DWORD code, std::size_t length, std::string* reply);
  void Fail(const char* text);

  plat::Controls& c_;
  K20Link& link_;
  std::string machine_;
  BiosLogRunner run_bios_log_;
  bool connected_ = false;
  bool busy_ = false;  // inside a handler: a refresh tick is skipped (pages::HandlerScope)
};

}  // namespace tavrix
