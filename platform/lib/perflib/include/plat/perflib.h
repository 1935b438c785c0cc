// The performance library's side of counter DLLs: the object layout a DLL's Collect entry
// writes, the data block the host wraps objects in, and the counter text table that lodctr fills
// and viewers read. Every structure is little-endian and has fixed 4-byte fields where the
// format keeps pointers, so layouts are the same in every build.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plat/types.h"

// Counter DLLs receive their value names as 16-bit strings.
using WCHAR = char16_t;

namespace plat {

inline constexpr DWORD PERF_DETAIL_NOVICE = 100;
inline constexpr LONG PERF_NO_INSTANCES = -1;
inline constexpr DWORD PERF_COUNTER_RAWCOUNT = 0x00010000;
inline constexpr DWORD PERF_RAW_FRACTION = 0x20020400;
inline constexpr DWORD PERF_RAW_BASE = 0x40030403;

struct PERF_OBJECT_TYPE {
  DWORD TotalByteLength;
  DWORD DefinitionLength;
  DWORD HeaderLength;
  DWORD ObjectNameTitleIndex;
  DWORD ObjectNameTitle;  // pointer slot, always 0
  DWORD ObjectHelpTitleIndex;
  DWORD ObjectHelpTitle;  // pointer slot, always 0
  DWORD DetailLevel;
  DWORD NumCounters;
  LONG DefaultCounter;
  LONG NumInstances;
  DWORD CodePage;
  std::int64_t PerfTime;
  std::int64_t PerfFreq;
};
static_assert(sizeof(PERF_OBJECT_TYPE) == 64);

struct PERF_COUNTER_DEFINITION {
  DWORD ByteLength;
  DWORD CounterNameTitleIndex;
  DWORD CounterNameTitle;  // pointer slot, always 0
  DWORD CounterHelpTitleIndex;
  DWORD CounterHelpTitle;  // pointer slot, always 0
  LONG DefaultScale;
  DWORD DetailLevel;
  DWORD CounterType;
  DWORD CounterSize;
  DWORD CounterOffset;
};
static_assert(sizeof(PERF_COUNTER_DEFINITION) == 40);

struct PERF_COUNTER_BLOCK {
  DWORD ByteLength;
};

struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// The host's header in front of the objects; the system name (16-bit, NUL-terminated) follows it
// inside HeaderLength.
struct PERF_DATA_BLOCK {
  WCHAR Signature[4];  // "PERF"
  DWORD LittleEndian;  // 1
  DWORD Version;
  DWORD Revision;
  DWORD TotalByteLength;
  DWORD HeaderLength;
  DWORD NumObjectTypes;
  LONG DefaultObject;
  SYSTEMTIME SystemTime;
  DWORD Reserved;
  std::int64_t PerfTime;
  std::int64_t PerfFreq;
  std::int64_t PerfTime100nSec;
  DWORD SystemNameLength;  // bytes, with the NUL
  DWORD SystemNameOffset;
};
static_assert(sizeof(PERF_DATA_BLOCK) == 88);

// The entries a counter DLL exports (names read from its Performance key).
using PM_OPEN_PROC = DWORD (*)(const WCHAR* device_names);
using PM_COLLECT_PROC = DWORD (*)(const WCHAR* value_name, void** data, DWORD* total_bytes, DWORD* num_object_types);
using PM_CLOSE_PROC = DWORD (*)();

namespace perflib {

// "SYSTEM\CurrentControlSet\Services\<name>\Performance".
std::string performance_key(const std::string& service);
// Whether `name` can stand as a service name inside a registry path and as one argument of a
// command line: 1 to 256 letters, digits, '_', '-' and '.', and not "." or "..".
bool valid_service_name(const std::string& name);

// The text table: the platform keeps counter names (even indexes) and help texts (odd indexes) in
// the local machine's registry under kTextKey, one REG_SZ per index named by its decimal value;
// kKey holds "Last Counter" and "Last Help", the highest indexes handed out so far.
inline constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Control\\Platform\\Perflib";
inline constexpr const char* kTextKey = "SYSTEM\\CurrentControlSet\\Control\\Platform\\Perflib\\Texts";
// Indexes below this belong to the system's own objects; counter DLLs start above it.
inline constexpr DWORD kFirstFreeCounter = 1000;
// The text at `index`, if any.
std::optional<std::string> text(DWORD index);

// One decoded counter: its definition and its raw value (4 or 8 bytes).
struct Counter {
  PERF_COUNTER_DEFINITION definition{};
  std::uint64_t raw = 0;
};
struct Object {
  PERF_OBJECT_TYPE header{};
  std::vector<Counter> counters;
};
struct Block {
  PERF_DATA_BLOCK header{};
  std::u16string system_name;
  std::vector<Object> objects;
};

// Wraps the objects a DLL collected (`count` of them in `objects`) in a data block for `system`.
std::vector<BYTE> wrap(const std::string& system, const SYSTEMTIME& time, const std::vector<BYTE>& objects,
                       DWORD count);
// Decodes a data block; every length and offset is checked against the bytes given.
// 0, or 13 (ERROR_INVALID_DATA) with `why` telling what is wrong.
DWORD decode(const std::vector<BYTE>& bytes, Block* block, std::string* why = nullptr);
// The value a viewer shows for counter `k` of the object: a raw fraction as 100 * value / base
// (the base is the next counter), a raw count as it is; nothing for a base.
std::optional<double> shown_value(const Object& object, std::size_t k);

std::u16string to_utf16(const std::string& text);
std::string to_utf8(const std::u16string& text);

}  // namespace perflib
}  // namespace plat
