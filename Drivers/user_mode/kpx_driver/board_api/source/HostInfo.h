// What the board is told about its server at each set-up: the host information (44: versions,
// computer name and the server-configuration switches), the local date (48) and the local time
// with the time zone (53). Nothing here throws to its caller; what cannot be read takes its
// default.
#pragma once
#include <cstddef>
#include <string>

#include "KpxMessage.h"
#include "plat/sysinfo.h"
#include "plat/types.h"

inline constexpr const char* kTimeZoneKey = "SYSTEM\\CurrentControlSet\\control\\TimeZoneInformation";
inline constexpr const char* kSystemDescriptionKey = "HARDWARE\\DESCRIPTION\\System";
inline constexpr WORD kVersionTextId = 4002;  // the string table's product version text
inline constexpr std::size_t kHostTextSize = 64;  // the os and BIOS texts: 63 characters and a NUL

// The computer name, up to 15 characters; three blanks when it cannot be read.
void HostComputerName(char (&name)[16]);

// "major.minor Build build service-pack" into `out` (kHostTextSize bytes), cut to 63 characters.
void FormatOsText(char* out, DWORD major, DWORD minor, DWORD build, const char* service_pack);

// The os text and the BIOS text (each at most 63 characters and a NUL): the BIOS version of the
// machine's system description, else its BIOS date, else empty. 0 when the version cannot be
// read (the os text is then a single blank and the BIOS text empty), else 1.
int GetHostInfo(char* os_text, char* bios_text);

// Fills `record` as message 44 with this version text (the string table's text 4002).
void BuildHostInfo(KpxMessage& record, const char* version_text);
// Message 44 as the set-up sends it: text 4002 of `module`'s string table (at most 995 characters).
KpxMessage KpxMakeHostInformation(HMODULE module);

// The machine's time zone: its six values, or (when any cannot be read) biases 0 and both names
// "XXX XXX XXX"; and the three-letter abbreviations of the two names.
class TimeZoneInfo {
 public:
  TimeZoneInfo();

  DWORD Bias() const { return bias_; }
  DWORD DaylightBias() const { return daylight_bias_; }
  const char* DaylightAbbreviation() const { return daylight_abbreviation_; }
  const char* StandardAbbreviation() const { return standard_abbreviation_; }

  // The first letters of the first three blank-separated words; a blank for each missing word.
  static void Abbreviate(const std::string& name, char (&out)[4]);

 private:
  DWORD active_bias_ = 0, bias_ = 0, daylight_bias_ = 0, standard_bias_ = 0;
  std::string daylight_name_, standard_name_;
  char daylight_abbreviation_[4] = {};
  char standard_abbreviation_[4] = {};
};

// The date (48) and the time with the time zone (53) of one reading of the local time, so that
// both records always name the same moment.
KpxMessage KpxMakeDate(const plat::SYSTEMTIME& now);
KpxMessage KpxMakeTimeAndZone(const plat::SYSTEMTIME& now, const TimeZoneInfo& zone);
