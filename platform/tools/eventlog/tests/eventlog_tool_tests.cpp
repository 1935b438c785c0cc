// The eventlog tool on a temporary net: entries with their texts from the registered module
// file, a source without one, --json, and one-line errors.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "plat/eventlog.h"
#include "plat/msgtable_format.h"
#include "plat/testing/temp_machine.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

// Gives each test its own net with the machines TESTHOST (local) and SRV1, and runs the real tool
// in it through a shell. The tool finds the net through the environment that TempNet sets and the
// child inherits.
class EventlogTool : public ::testing::Test {
 protected:
  // Runs the tool (at most 20 s); returns its exit code, with stdout and stderr.
  int run(const std::string& args, std::string* out, std::string* err = nullptr) {
    // popen hands over only stdout, so stderr goes to a file inside the net, which is removed with
    // it. Each run overwrites it.
    const fs::path err_file = net_.net() / "stderr.txt";
    std::string command = "timeout 20 " + std::string(EVENTLOG_TOOL) + " " + args + " 2>" + err_file.string();
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    out->clear();
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
    int status = pclose(p);
    if (err) {
      std::ifstream in(err_file);
      std::stringstream s;
      s << in.rdbuf();
      *err = s.str();
    }
    // When the time limit strikes, timeout itself exits with 124, so a hanging tool shows up as a
    // wrong code; -1 means that the shell did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Leaves two entries in SRV1's log: one written through the API, with strings, data and a
  // registered message file, and one written by the tool for a source that has none. A failed
  // ASSERT leaves only this function, not the calling test.
  void write_entries() {
    std::string out;
    ASSERT_EQ(run("register --machine SRV1 --source Fixture --file " + std::string(EVFIX_MESSAGES), &out), 0);
    HANDLE fixture = RegisterEventSource("SRV1", "Fixture");
    ASSERT_NE(fixture, nullptr);
    const char* strings[] = {"P7", "555-0100"};
    const BYTE data[] = {0x01, 0xAB};
    ASSERT_TRUE(ReportEvent(fixture, EVENTLOG_ERROR_TYPE, 0, 0xC0000002u, nullptr, 2, 2, strings, data));
    DeregisterEventSource(fixture);
    ASSERT_EQ(run("report --machine SRV1 --source Unregistered --id 0x40000005 --category 2 x", &out), 0);
  }

  testkit::TempNet net_{"TESTHOST", {"SRV1"}};
};

// The listing shows the local time of the run, so it is replaced before comparing.
std::string without_times(const std::string& s) {
  return std::regex_replace(s, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"), "<time>");
}

}  // namespace

TEST_F(EventlogTool, ListsEntriesWithTheirTexts) {
  write_entries();
  std::string out;
  // The log is SRV1's, yet the entries name TESTHOST as the computer: that is the machine they
  // were written from.
  ASSERT_EQ(run("--machine SRV1", &out), 0);
  EXPECT_EQ(without_times(out),
            "1  <time>  Error  Fixture  id 0xC0000002  category 0  computer TESTHOST\n"
            "    strings: \"P7\" \"555-0100\"\n"
            "    data: 01 AB\n"
            "    The coolant pump P7 reported a failure while the\n"
            "    controller was running at full load. The system\n"
            "    will now reduce its speed.\n"
            "    Call service: 555-0100\n"
            "2  <time>  Information  Unregistered  id 0x40000005  category 2  computer TESTHOST\n"
            "    strings: \"x\"\n"
            "    The description for Event ID ( 0x40000005 ) in Source ( Unregistered ) could not be "
            "found. It contains the following insertion string(s): x.\n");
  ASSERT_EQ(run("", &out), 0);  // the local machine has no entries
  EXPECT_EQ(out, "");
}

// A module file (an ELF shared object with one note segment) whose message table has `count`
// entries that all name the same `text_bytes` of text.
void write_amplifying_module(const fs::path& file, std::uint32_t count, std::uint32_t text_bytes) {
  std::vector<std::uint8_t> desc(msgtable::kMagic, msgtable::kMagic + 4);
  msgtable::detail::put_u32(desc, count);
  // The texts start after the magic and the count (4 bytes each) and 16 bytes per entry: with 4096
  // entries, at 65544.
  const std::uint32_t text_at = 8 + 16 * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    msgtable::detail::put_u32(desc, 0x40000000u + i);
    msgtable::detail::put_u32(desc, 1);
    msgtable::detail::put_u32(desc, text_at);
    msgtable::detail::put_u32(desc, text_bytes);
  }
  // The text is stored once, however many entries point to it.
  desc.resize(desc.size() + text_bytes, 'A');
  // The note's name is 7 bytes with its terminating zero, and is padded to 8 because name and data
  // are aligned to 4.
  const char owner[8] = "Zarvel";
  Elf64_Nhdr note{sizeof "Zarvel", static_cast<Elf64_Word>(desc.size()), msgtable::kMsgTableNoteType};
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
#if defined(__x86_64__)
  eh.e_machine = EM_X86_64;
#elif defined(__aarch64__)
  eh.e_machine = EM_AARCH64;
#endif
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 1;
  Elf64_Phdr ph{};
  ph.p_type = PT_NOTE;
  // The segment follows the two headers directly: 64 + 56 puts it at offset 120.
  ph.p_offset = sizeof eh + sizeof ph;
  ph.p_filesz = ph.p_memsz = sizeof note + sizeof owner + desc.size();
  ph.p_align = 4;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&eh), sizeof eh);
  out.write(reinterpret_cast<const char*>(&ph), sizeof ph);
  out.write(reinterpret_cast<const char*>(&note), sizeof note);
  out.write(owner, sizeof owner);
  out.write(reinterpret_cast<const char*>(desc.data()), static_cast<std::streamsize>(desc.size()));
}

// A module file whose table would decode to far more than it holds is named as damaged; the
// entries are still listed.
TEST_F(EventlogTool, ADamagedMessageFileIsNamed) {
  const fs::path module = net_.net() / "amplifier.DLL";
  // The file holds about 128 KiB, but decoding each entry's text separately would take 256 MiB.
  write_amplifying_module(module, 4096, 64 << 10);  // 64 KiB of text named 4096 times
  std::string out, err;
  ASSERT_EQ(run("register --machine SRV1 --source Amplifier --file " + module.string(), &out), 0);
  ASSERT_EQ(run("report --machine SRV1 --source Amplifier --id 0x40000001 x", &out), 0);
  // Two entries of the same source, while only one message is expected on stderr: the file is read
  // once per run.
  ASSERT_EQ(run("report --machine SRV1 --source Amplifier --id 0x40000002 y", &out), 0);
  EXPECT_EQ(run("--machine SRV1", &out, &err), 0);
  EXPECT_EQ(err, "eventlog: the message file " + module.string() +
                     " of source Amplifier is damaged: The data is invalid. (error 13)\n");
  EXPECT_NE(out.find("The description for Event ID ( 0x40000002 ) in Source ( Amplifier ) could not be found."),
            std::string::npos)
      << out;
}

TEST_F(EventlogTool, Json) {
  write_entries();
  std::string out;
  // The eight backslashes are four after the compiler and two after the shell, so the tool gets
  // \\srv1. This also checks that the name is matched whatever its case.
  ASSERT_EQ(run("--machine \\\\\\\\srv1 --json", &out), 0);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The opening bracket, one line for each of the two records and the closing bracket. Line breaks
  // inside a description are escaped, so they add no lines.
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0], "[");
  EXPECT_EQ(lines[3], "]");
  EXPECT_NE(lines[1].find("{\"record\":1,"), std::string::npos);
  // 3221225474 is 0xC0000002 in decimal; the id appears in both forms.
  EXPECT_NE(lines[1].find("\"type\":\"Error\",\"type_code\":1,\"source\":\"Fixture\",\"id\":3221225474,"
                          "\"id_hex\":\"0xC0000002\",\"category\":0,\"computer\":\"TESTHOST\","
                          "\"strings\":[\"P7\",\"555-0100\"],\"data\":\"01AB\","
                          "\"description\":\"The coolant pump P7 reported a failure while the\\r\\ncontroller"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("Call service: 555-0100\",\"description_found\":true}"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"description_found\":false}"), std::string::npos) << lines[2];
  // The local machine has no entries, which still has to give a valid, empty array.
  ASSERT_EQ(run("--json", &out), 0);
  EXPECT_EQ(out, "[]\n");
}

TEST_F(EventlogTool, ErrorsAreOneLine) {
  // Covers both exit codes: 2 for a command line refused while parsing, 1 for an operation that
  // failed. Comparing the whole of stderr shows that nothing else is printed.
  struct Case {
    std::string args;
    int code;
    std::string message;
  } cases[] = {
      {"--machine NOSUCH", 1, "eventlog: machine NOSUCH: The network path was not found. (error 53)\n"},
      {"--bogus", 2, "eventlog: unknown option '--bogus'\n"},
      {"report --machine SRV1 --source S --id 12x", 2, "eventlog: bad id '12x'\n"},
      {"register --source a\\\\b --file /x", 1,
       "eventlog: cannot register source a\\b: The parameter is incorrect. (error 87)\n"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(run(c.args, &out, &err), c.code) << c.args;
    EXPECT_EQ(err, c.message) << c.args;
  }
}
