// machine: creates and lists the machines of a net ($ZARVEL_NET).
//   machine create NAME [--computer-name TEXT] [--bios-version LINE]... [--bios-date MM/DD/YY]
//                       [--tz ZONE] [--tz-standard-name TEXT] [--tz-daylight-name TEXT]
//   machine list
//   machine path NAME
// A new machine gets the keys the system expects a computer to have: its computer name, the BIOS
// version and date, the system and processor identifiers, and the time-zone information, taken from this host unless given.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "plat/machine.h"
#include "plat/names.h"
#include "plat/registry.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

// Builds a new machine directory under the net root and seeds its registry, or reports on machines
// already there. main reads the arguments into a CreateOptions, and create then lays out the
// directory, works out the time zone and BIOS values and writes them as one table of seeds.
// Options win over what the host reports, and fixed defaults stand in where the host reports
// nothing. The zone choice travels through the TZ environment variable, so it must be set before
// the zone is read. Exit codes are 0 for success, 1 for a failed operation or bad option and 2 for
// a usage error.
constexpr const char* kComputerNameKey = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr const char* kSystemKey = "HARDWARE\\DESCRIPTION\\System";
constexpr const char* kProcessorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const char* kTimeZoneKey = "SYSTEM\\CurrentControlSet\\control\\TimeZoneInformation";

// The caller picks the stream: stdout when help was asked for, stderr when it accompanies a usage
// error.
void help(FILE* out) {
  std::fprintf(out,
               "usage: machine create NAME [--computer-name TEXT] [--bios-version LINE]... "
               "[--bios-date MM/DD/YY] [--tz ZONE] [--tz-standard-name TEXT] [--tz-daylight-name TEXT]\n"
               "       machine list\n"
               "       machine path NAME\n");
}

// Without a problem: the full usage. With one: a one-line error.
int usage(const char* problem = nullptr) {
  if (problem) {
    std::fprintf(stderr, "machine: %s (see machine --help)\n", problem);
    return 2;
  }
  help(stderr);
  return 2;
}

// Returns the exit code 1 so that callers can report and leave in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "machine: %s\n", message.c_str());
  return 1;
}

// Machine names become directory names: letters, digits, '-' and '_' only.
bool valid_machine_name(const std::string& name) {
  // The length check comes first, and an empty name would otherwise name the net root itself. With
  // '/' and '.' excluded, a name that passes is a single path component.
  if (name.empty() || name.size() > 63) return false;
  // The loop variable is unsigned because isalnum is undefined for negative char values, which
  // bytes above 0x7F can be.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Accepts the network spelling of a name: "\\PC1" becomes "PC1". Backslashes further inside stay
// and are left for valid_machine_name to reject.
std::string strip_backslashes(std::string name) {
  while (!name.empty() && name.front() == '\\') name.erase(0, 1);
  return name;
}

// Gives the first line without trailing white space. A missing file, an unreadable one and a blank
// first line all give nullopt, so callers need just one fallback.
std::optional<std::string> read_line(const char* file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

// ---- values as bytes ----

std::vector<BYTE> sz(const std::string& text) {
  std::vector<BYTE> out(text.begin(), text.end());
  // The terminating zero is part of the stored data, so "AB" is kept as three bytes, 41 42 00.
  out.push_back(0);
  return out;
}

// Each string keeps its own zero and one more ends the list: {"A", "BC"} becomes 41 00 42 43 00
// 00.
std::vector<BYTE> multi_sz(const std::vector<std::string>& lines) {
  std::vector<BYTE> out;
  for (const auto& line : lines) {
    out.insert(out.end(), line.begin(), line.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

// Stores the value low byte first whatever the host's byte order. The shifts work on the unsigned
// form, so a negative bias keeps its two's complement bits: -60 is FFFFFFC4 and is stored as C4 FF
// FF FF.
std::vector<BYTE> dword(std::int32_t v) {
  std::vector<BYTE> out(4);
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<BYTE>(u >> (8 * i));
  return out;
}

// A SYSTEMTIME in its stored form: eight little-endian 16-bit fields.
struct SystemTime {
  std::uint16_t year = 0, month = 0, day_of_week = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  std::vector<BYTE> bytes() const {
    std::vector<BYTE> out;
    // The order of this list is the stored layout, 16 bytes in all, and must not follow any
    // reordering of the members. A month of 3 comes out as 03 00.
    for (std::uint16_t f : {year, month, day_of_week, day, hour, minute, second, ms}) {
      out.push_back(static_cast<BYTE>(f & 0xff));
      out.push_back(static_cast<BYTE>(f >> 8));
    }
    return out;
  }
};

// ---- BIOS ----

// The date form the system reads: MM/DD/YY. The host gives MM/DD/YYYY.
std::string bios_date_from_host(const std::string& host) {
  // Drops the century digits: "03/14/2019" gives "03/14/" plus "19". A string of any other shape
  // is passed on unchanged.
  if (host.size() == 10 && host[2] == '/' && host[5] == '/') return host.substr(0, 6) + host.substr(8);
  return host;
}

// Checks the shape alone: eight characters, slashes at positions 2 and 5, digits elsewhere. It
// guards the command-line option; dates read from the host do not pass through here.
bool valid_bios_date(const std::string& date) {
  if (date.size() != 8 || date[2] != '/' || date[5] != '/') return false;
  for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u})
    if (!std::isdigit(static_cast<unsigned char>(date[i]))) return false;
  return true;
}

// ---- processor ----

// The first processor as the system names it: "x86 Family F Model M Stepping S", from the host.
std::string processor_identifier() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  // These values remain for any field that /proc/cpuinfo lacks, or for all three if it cannot be
  // opened.
  std::string family = "6", model = "0", stepping = "0";
  // A blank line ends the first processor's block, so later processors cannot overwrite its
  // values.
  for (std::string line; std::getline(cpuinfo, line) && !line.empty();) {
    auto colon = line.find(':');
    // Skips lines without a colon and those with nothing after it, for which the substr at colon +
    // 2 would start past the end and throw.
    if (colon == std::string::npos || colon + 2 > line.size()) continue;
    // Cuts the padding before the colon, so "cpu family\t: 6" yields the key "cpu family" and the
    // value "6". Keys are compared whole, which keeps "model name" from being taken for "model".
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    std::string value = line.substr(colon + 2);
    if (key == "cpu family") family = value;
    else if (key == "model") model = value;
    else if (key == "stepping") stepping = value;
  }
  return "x86 Family " + family + " Model " + model + " Stepping " + stepping;
}

// ---- time zone ----

struct TimeZone {
  // Biases are minutes to add to local time to get UTC, the opposite sign of tm_gmtoff. The
  // daylight bias is added on top of the base bias: New York has 300 and -60, hence an active bias
  // of 240 in summer.
  std::int32_t bias = 0, standard_bias = 0, daylight_bias = 0, active_bias = 0;
  std::string standard_name, daylight_name;
  SystemTime standard_start, daylight_start;
};

// Accepts a zone file name or something shaped like a POSIX zone string. The check matters because
// the C library falls back to UTC for a TZ it cannot use instead of reporting an error.
bool known_zone(const std::string& zone) {
  if (zone.empty() || zone.find("..") != std::string::npos) return false;
  std::error_code ec;
  if (fs::exists(fs::path("/usr/share/zoneinfo") / zone, ec)) return true;
  // A POSIX zone string ("EST5EDT,M3.2.0,M11.1.0") has an offset after its name.
  return std::isalpha(static_cast<unsigned char>(zone[0])) &&
         zone.find_first_of("0123456789") != std::string::npos;
}

// localtime_r is not required to read TZ itself, so tzset must have run before the first call.
tm local_at(time_t t) {
  tm out{};
  localtime_r(&t, &out);
  return out;
}

// First second at or after `from` (and before `to`) whose daylight flag differs from from's.
time_t find_change(time_t from, time_t to) {
  int flag = local_at(from).tm_isdst;
  // Binary search with a fixed invariant: `from` keeps the old flag and `to` has the new one. The
  // caller must pass a range with one change in it. An hour-long range takes about twelve steps.
  while (to - from > 1) {
    time_t mid = from + (to - from) / 2;
    if (local_at(mid).tm_isdst == flag) from = mid; else to = mid;
  }
  return to;
}

// Century years are leap years only when divisible by 400: February has 29 days in 2000 and 28 in
// 1900.
int days_in_month(int year, int month /*1..12*/) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The change in the recurring form the registry keeps: month, weekday, which week of the month
// (5 = the last) and the wall-clock time in the offset that was in force before the change.
SystemTime recurring(time_t change, long offset_before) {
  // Adding the old offset and then using gmtime_r gives the clock reading just as the change
  // arrives. local_at would apply the new offset: a spring change at 02:00 would show as 03:00.
  time_t wall = change + offset_before;
  tm t{};
  gmtime_r(&wall, &t);
  // The year stays 0, which marks the date as a yearly rule and not a single day.
  SystemTime s;
  s.month = static_cast<std::uint16_t>(t.tm_mon + 1);
  s.day_of_week = static_cast<std::uint16_t>(t.tm_wday);
  // Days 1 to 7 are week 1, 8 to 14 week 2, and so on. If a week later would fall outside the
  // month, this is the last such weekday: October 25 gives 4 here, but 25 + 7 exceeds 31, so it
  // becomes 5.
  int week = (t.tm_mday - 1) / 7 + 1;
  if (t.tm_mday + 7 > days_in_month(t.tm_year + 1900, t.tm_mon + 1)) week = 5;
  s.day = static_cast<std::uint16_t>(week);
  s.hour = static_cast<std::uint16_t>(t.tm_hour);
  s.minute = static_cast<std::uint16_t>(t.tm_min);
  return s;
}

// Reads the zone in force (TZ or the host's) for this year.
TimeZone current_time_zone() {
  tzset();
  TimeZone z;
  time_t now = std::time(nullptr);
  tm today = local_at(now);
  tm jan1{};
  jan1.tm_year = today.tm_year;
  jan1.tm_mday = 1;
  // -1 lets mktime decide whether daylight time applies at that moment, as it does in January
  // south of the equator.
  jan1.tm_isdst = -1;
  time_t start = mktime(&jan1);
  time_t end = start + 366 * 86400;

  std::optional<tm> standard, daylight;
  std::optional<time_t> to_daylight, to_standard;
  int flag = local_at(start).tm_isdst;
  // Walks the year hour by hour, noting a sample of each kind of time and narrowing each flag
  // change to the second. The flag starts out as that of `start`, so no change is seen on the
  // first pass and t - 3600 never precedes the year.
  for (time_t t = start; t < end; t += 3600) {
    tm lt = local_at(t);
    if (lt.tm_isdst > 0 && !daylight) daylight = lt;
    if (lt.tm_isdst == 0 && !standard) standard = lt;
    if (lt.tm_isdst != flag) {
      time_t change = find_change(t - 3600, t);
      (lt.tm_isdst > 0 ? to_daylight : to_standard) = change;
      flag = lt.tm_isdst;
    }
  }
  if (!standard) standard = today;
  // tm_gmtoff is in seconds east of UTC: -18000 becomes a bias of 300, and 19800 becomes -330.
  z.bias = static_cast<std::int32_t>(-standard->tm_gmtoff / 60);
  z.standard_name = standard->tm_zone ? standard->tm_zone : "";
  z.active_bias = static_cast<std::int32_t>(-today.tm_gmtoff / 60);
  // A recurring rule needs both changes. Each start time is expressed in the offset being left:
  // standard for the switch to daylight, daylight for the switch back.
  if (daylight && to_daylight && to_standard) {
    z.daylight_name = daylight->tm_zone ? daylight->tm_zone : "";
    z.daylight_bias = static_cast<std::int32_t>(-(daylight->tm_gmtoff - standard->tm_gmtoff) / 60);
    z.daylight_start = recurring(*to_daylight, standard->tm_gmtoff);
    z.standard_start = recurring(*to_standard, daylight->tm_gmtoff);
  } else {
    // Both start dates stay all zero here, and a month of 0 is how this format says that the zone
    // has no daylight time.
    z.daylight_name = z.standard_name;
  }
  return z;
}

// ---- commands ----

struct CreateOptions {
  std::string name;
  std::optional<std::string> computer_name, bios_date, tz, tz_standard_name, tz_daylight_name;
  std::vector<std::string> bios_version;
};

int create(const CreateOptions& o) {
  fs::path root = machine::net_root() / o.name;
  std::error_code ec;
  // The registry file, not the directory, marks a machine as existing, so a directory without one
  // can still be filled in.
  if (fs::exists(root / "registry.db", ec)) return fail("machine " + o.name + " already exists at " + root.string());
  machine::create_layout(root);
  if (!fs::is_directory(root, ec)) return fail("cannot create " + root.string());

  if (o.tz) {
    if (!known_zone(*o.tz)) return fail("unknown time zone: " + *o.tz);
    // Must come before current_time_zone, whose tzset call picks up the new value.
    setenv("TZ", o.tz->c_str(), 1);
  }
  TimeZone z = current_time_zone();
  // These replace the display names only; biases and change dates still come from the zone.
  if (o.tz_standard_name) z.standard_name = *o.tz_standard_name;
  if (o.tz_daylight_name) z.daylight_name = *o.tz_daylight_name;

  std::vector<std::string> bios_version = o.bios_version;
  if (bios_version.empty()) {
    auto vendor = read_line("/sys/class/dmi/id/bios_vendor");
    auto version = read_line("/sys/class/dmi/id/bios_version");
    // Either part may be missing, and the space is added only when both are there. The fixed text
    // is used when neither can be read.
    if (vendor || version)
      bios_version.push_back((vendor ? *vendor : std::string()) + (vendor && version ? " " : "") +
                             (version ? *version : std::string()));
    else
      bios_version.push_back("Zarvel virtual BIOS 1.00");
  }
  std::string bios_date = o.bios_date ? *o.bios_date
                                      : bios_date_from_host(read_line("/sys/class/dmi/id/bios_date").value_or("01/01/2000"));

  // One row per registry value. The data is already in its stored form, so the loop below needs no
  // knowledge of types.
  struct Seed { const char* key; const char* value; DWORD type; std::vector<BYTE> data; };
  const Seed seeds[] = {
      {kComputerNameKey, "ComputerName", REG_SZ, sz(o.computer_name.value_or(o.name))},
      {kSystemKey, "SystemBiosVersion", REG_MULTI_SZ, multi_sz(bios_version)},
      {kSystemKey, "SystemBiosDate", REG_SZ, sz(bios_date)},
      {kSystemKey, "Identifier", REG_SZ, sz("x86-64 PC")},
      {kProcessorKey, "Identifier", REG_SZ, sz(processor_identifier())},
      {kTimeZoneKey, "Bias", REG_DWORD, dword(z.bias)},
      {kTimeZoneKey, "ActiveTimeBias", REG_DWORD, dword(z.active_bias)},
      {kTimeZoneKey, "StandardName", REG_SZ, sz(z.standard_name)},
      {kTimeZoneKey, "StandardBias", REG_DWORD, dword(z.standard_bias)},
      {kTimeZoneKey, "StandardStart", REG_BINARY, z.standard_start.bytes()},
      {kTimeZoneKey, "DaylightName", REG_SZ, sz(z.daylight_name)},
      {kTimeZoneKey, "DaylightBias", REG_DWORD, dword(z.daylight_bias)},
      {kTimeZoneKey, "DaylightStart", REG_BINARY, z.daylight_start.bytes()},
  };
  for (const auto& seed : seeds) {
    // Stops at the first failure; rows written before it stay in the registry.
    LONG rc = registry::write_value(root, seed.key, seed.value, seed.type, seed.data);
    if (rc != ERROR_SUCCESS)
      return fail("cannot write " + std::string(seed.key) + "\\" + seed.value + ": error " + std::to_string(rc));
  }
  std::printf("%s\n", root.c_str());
  return 0;
}

int list() {
  std::error_code ec;
  fs::path net = machine::net_root();
  // A net directory that does not exist yet counts as a net without machines: nothing is printed
  // and the exit code is 0.
  if (!fs::is_directory(net, ec)) return 0;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(net, ec))
    if (entry.is_directory(ec)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so sorting keeps the output stable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) std::printf("%s\n", n.c_str());
  return 0;
}

int path(const std::string& name) {
  auto root = machine::root_of(name.c_str());
  if (!root) return fail("no machine named " + name + " in " + machine::net_root().string());
  std::printf("%s\n", root->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "--help" || args[0] == "-h") return (help(stdout), 0);
  const std::string& command = args[0];
  if (command == "list") return args.size() == 1 ? list() : usage("list takes no arguments");
  if (command == "path") return args.size() == 2 ? path(args[1]) : usage("path takes one machine name");
  if (command != "create") return usage(("unknown command " + command).c_str());
  if (args.size() < 2) return usage("create needs a machine name");

  CreateOptions o;
  // Leading backslashes must go before the check, which would reject them. The upper-case form
  // becomes the directory name and also the computer name unless --computer-name is given.
  o.name = names::to_upper(strip_backslashes(args[1]));
  if (!valid_machine_name(o.name)) return fail("invalid machine name: " + args[1]);
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& opt = args[i];
    // Every option takes a value, so this is tested before the option is recognised: an unknown
    // option in last place is reported as lacking a value.
    if (i + 1 >= args.size()) return fail("option " + opt + " needs a value");
    // Steps onto the value, and the loop's own increment then moves to the next option. A repeated
    // --bios-version adds a line; for the other options the last one wins.
    const std::string& value = args[++i];
    if (opt == "--computer-name") o.computer_name = value;
    else if (opt == "--bios-version") o.bios_version.push_back(value);
    else if (opt == "--bios-date") {
      if (!valid_bios_date(value)) return fail("BIOS date must be MM/DD/YY: " + value);
      o.bios_date = value;
    } else if (opt == "--tz") o.tz = value;
    else if (opt == "--tz-standard-name") o.tz_standard_name = value;
    else if (opt == "--tz-daylight-name") o.tz_daylight_name = value;
    else return fail("unknown option " + opt);
  }
  return create(o);
}
