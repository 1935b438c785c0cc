#include "HostInfo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Exception.h"
#include "NT_Reg.h"
#include "plat/registry.h"
#include "plat/resources.h"

namespace {

constexpr const char* kLibraryKey = "Software\\Veltro\\Orvanta\\Zarvel\\DLL";
constexpr const char* kKeyClass = "Ssytem";
constexpr std::size_t kSwitchesOffset = 4;
constexpr std::size_t kStringsOffset = 38;
constexpr WORD kSwitchesTag = 3;
constexpr const char* kDefaultZoneName = "XXX XXX XXX";
constexpr int kVersionTextBuffer = static_cast<int>(kKpxPayloadSize) - 4;  // 995 characters and a NUL

struct Switch {
  const char* value;
  std::size_t offset;
  WORD fallback;
};
constexpr Switch kSwitches[] = {
    {"Server Configuration Hard Reset", 6, 1},
    {"Server Configuration Power Switch", 8, 2},
    {"Server Configuration Line Power OK", 14, 1},
};

// Copies at most kHostTextSize - 1 characters of `text` and ends the copy.
void CopyText(char* out, const char* text) {
  std::size_t n = text == nullptr ? 0 : strnlen(text, kHostTextSize - 1);
  if (n != 0) std::memcpy(out, text, n);
  out[n] = '\0';
}

// The first string of a text value (a REG_MULTI_SZ's first one), cut to 63 characters. The
// query's buffer always ends in two zero bytes, so the text ends inside it.
bool QueryText(NT_Reg& key, const char* value, char* out) {
  DWORD type = 0, size = 0;
  std::unique_ptr<char[]> data(key.Query(value, &type, &size));
  if (!data) return false;
  CopyText(out, data.get());
  return true;
}

void ReadBiosText(char* bios_text) {
  bios_text[0] = '\0';
  try {
    NT_Reg key;
    // Created by this call: nothing has described the system yet.
    if (key.Create(kSystemDescriptionKey, plat::HKEY_LOCAL_MACHINE, kKeyClass, 0, plat::KEY_ALL_ACCESS, nullptr) !=
        plat::REG_OPENED_EXISTING_KEY)
      return;
    try {
      QueryText(key, "SystemBiosVersion", bios_text);
    } catch (const Exception&) {
      try {
        QueryText(key, "SystemBiosDate", bios_text);
      } catch (const Exception&) {
        bios_text[0] = '\0';
      }
    }
  } catch (const Exception&) {
    bios_text[0] = '\0';
  }
}

// The three switch fields: as read; after the first that cannot be read, that one and the rest
// take their defaults; all 0 on a key this call created; all defaults when the key fails.
void ReadSwitches(KpxMessage& record) {
  try {
    NT_Reg key;
    DWORD made = key.Create(kLibraryKey, plat::HKEY_LOCAL_MACHINE, kKeyClass, 0, plat::KEY_ALL_ACCESS, nullptr);
    if (made == plat::REG_CREATED_NEW_KEY) return;  // the payload's zeros
    bool missing = false;
    for (const Switch& s : kSwitches) {
      DWORD value = 0;
      if (!missing && !key.QueryDword(s.value, &value)) missing = true;
      record.SetWord(s.offset, missing ? s.fallback : static_cast<WORD>(value & 0xFFFF));
    }
  } catch (const Exception&) {
    for (const Switch& s : kSwitches) record.SetWord(s.offset, s.fallback);
  }
}

// A text value of the time-zone key; throws as the query does.
std::string ZoneText(NT_Reg& key, const char* value) {
  DWORD type = 0, size = 0;
  std::unique_ptr<char[]> data(key.Query(value, &type, &size));
  if (!data) throw MemoryException("HostInfo", 0, "Query");
  return std::string(data.get());
}

DWORD ZoneNumber(NT_Reg& key, const char* value) {
  DWORD number = 0;
  if (!key.QueryDword(value, &number)) throw Exception();
  return number;
}

}  // namespace

void HostComputerName(char (&name)[16]) {
  DWORD size = sizeof name;
  // A name that does not fit the 16 bytes fails the call: the blanks go, never a partial buffer.
  if (!plat::GetComputerNameA(name, &size) || size >= sizeof name) std::strcpy(name, "   ");
}

void FormatOsText(char* out, DWORD major, DWORD minor, DWORD build, const char* service_pack) {
  std::snprintf(out, kHostTextSize, "%u.%u Build %u %s", static_cast<unsigned>(major), static_cast<unsigned>(minor),
                static_cast<unsigned>(build), service_pack == nullptr ? "" : service_pack);
}

int GetHostInfo(char* os_text, char* bios_text) {
  plat::OSVERSIONINFOA version;
  if (!plat::GetVersionExA(&version)) {
    std::strcpy(os_text, " ");
    bios_text[0] = '\0';
    return 0;
  }
  version.szCSDVersion[sizeof version.szCSDVersion - 1] = '\0';
  FormatOsText(os_text, version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber, version.szCSDVersion);
  ReadBiosText(bios_text);
  return 1;
}

void BuildHostInfo(KpxMessage& record, const char* version_text) {
  char computer[16];
  HostComputerName(computer);
  char os_text[kHostTextSize], bios_text[kHostTextSize];
  GetHostInfo(os_text, bios_text);

  record = KpxMessage(KpxMsg::HostInformation);
  KpxPayloadCursor cursor(record, kStringsOffset);
  // Bounded by the payload: a version text too long for it throws MemoryException, which the
  // caller's set-up reports like any other failure.
  cursor.PutCountedString(os_text).PutCountedString(bios_text).PutCountedString(version_text).PutCountedString(
      computer);
  record.SetLength(static_cast<WORD>(kStringsOffset + cursor.Count()));
  record.SetWord(kSwitchesOffset, kSwitchesTag);
  ReadSwitches(record);
}

KpxMessage KpxMakeHostInformation(HMODULE module) {
  char version_text[kVersionTextBuffer + 1] = {};
  if (plat::LoadStringA(module, kVersionTextId, version_text, kVersionTextBuffer) <= 0) version_text[0] = '\0';
  KpxMessage record;
  BuildHostInfo(record, version_text);
  return record;
}

TimeZoneInfo::TimeZoneInfo() {
  try {
    NT_Reg key;
    key.Create(kTimeZoneKey, plat::HKEY_LOCAL_MACHINE, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr);
    active_bias_ = ZoneNumber(key, "ActiveTimeBias");
    bias_ = ZoneNumber(key, "Bias");
    daylight_bias_ = ZoneNumber(key, "DaylightBias");
    daylight_name_ = ZoneText(key, "DaylightName");
    standard_bias_ = ZoneNumber(key, "StandardBias");
    standard_name_ = ZoneText(key, "StandardName");
  } catch (const Exception&) {
    active_bias_ = bias_ = daylight_bias_ = standard_bias_ = 0;
    daylight_name_ = standard_name_ = kDefaultZoneName;
  }
  Abbreviate(daylight_name_, daylight_abbreviation_);
  Abbreviate(standard_name_, standard_abbreviation_);
}

void TimeZoneInfo::Abbreviate(const std::string& name, char (&out)[4]) {
  std::size_t at = 0;
  for (int word = 0; word < 3; ++word) {
    while (at < name.size() && std::isspace(static_cast<unsigned char>(name[at]))) ++at;
    out[word] = at < name.size() ? name[at] : ' ';
    while (at < name.size() && !std::isspace(static_cast<unsigned char>(name[at]))) ++at;
  }
  out[3] = '\0';
}

KpxMessage KpxMakeDate(const plat::SYSTEMTIME& now) {
  KpxMessage record(KpxMsg::Date);
  KpxPayloadCursor cursor(record, 0);
  cursor.PutByte(static_cast<BYTE>(now.wDayOfWeek))
      .PutByte(static_cast<BYTE>(now.wMonth))
      .PutByte(static_cast<BYTE>(now.wDay))
      .PutWord(now.wYear);
  record.SetLength(static_cast<WORD>(cursor.Count()));
  return record;
}

KpxMessage KpxMakeTimeAndZone(const plat::SYSTEMTIME& now, const TimeZoneInfo& zone) {
  KpxMessage record(KpxMsg::TimeAndZone);
  KpxPayloadCursor cursor(record, 0);
  cursor.PutByte(static_cast<BYTE>(now.wHour))
      .PutByte(static_cast<BYTE>(now.wMinute))
      .PutByte(static_cast<BYTE>(now.wSecond))
      .PutDword(zone.Bias() & 0xFFFF)  // the bias's low 16 bits, zero-extended
      .PutWord(static_cast<WORD>(zone.DaylightBias() & 0xFFFF))
      .PutBytes(zone.StandardAbbreviation(), 3)
      .PutBytes(zone.DaylightAbbreviation(), 3);
  record.SetLength(static_cast<WORD>(cursor.Count()));
  return record;
}
