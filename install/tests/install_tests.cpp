// The upgrade program driven through its menu in a terminal (a tmux session of its own, keys
// sent with send-keys, the screen polled for the expected text with a deadline), on a temporary
// machine with a copy of the installation source and an installation directory whose names
// hold blanks. The machine's clock runs 10 times faster, so the fixed 10 s wait for services to
// stop takes one second.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plat/beep.h"
#include "plat/perflib.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "plat/scm.h"
#include "plat/shutdown.h"
#include "plat/testing/run_program.h"
#include "plat/testing/service_harness.h"
#include "plat/testing/temp_machine.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

// Real time, since the deadlines here use steady_clock and the faster clock is set just in the
// program's environment. It limits a single wait, not a whole test: a run with three prompts can
// use it several times over.
constexpr auto kScreenWait = std::chrono::seconds(90);
const std::string kZarvel = "SYSTEM\\CurrentControlSet\\Services\\Zarvel";

// Reads in binary so that copies are compared byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
void write_file(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
// Registry string data counts its closing NUL, so "3.51" becomes 5 bytes.
std::vector<BYTE> sz(const std::string& s) { return {s.begin(), s.end() + 1}; }

// Sorted, because directory_iterator promises no order and the tests compare the result with a
// fixed list. The order is by byte, so capitals come first: "ZARV.HLP" stands before "ZrvCfg.ZRV".
// A directory that does not exist throws.
std::vector<std::string> directory(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own machine, source copy, installation directory and tmux server. A run goes
// through start, wait_for and keys, then exit_code; run_option joins these for the usual case. A
// test that runs the program twice must send kill-server in between: the session name "install"
// would still be taken, and the old screen would satisfy the next wait.
class Installer : public ::testing::Test {
 protected:
  // The source is copied because tests delete and damage files in it. The installation directory
  // is made empty, which lets tests compare its whole listing afterwards.
  void SetUp() override {
    fs::copy(INSTALL_SOURCE, source_, fs::copy_options::recursive);
    // What the system does not make itself: the kernel drivers and the HALs.
    for (const char* file : {"Tavrix.SYS", "KPX.SYS", "Zarv.SYS", "HAL_35.DLL", "HAL_351.DLL"})
      write_file(source_ / file, std::string("image of ") + file);
    // Deliverables whose builds are not in the tree yet get stand-ins of their own.
    if (!fs::exists(source_ / "ZrvDll.DL_")) {
      write_file(net_.net() / "ZrvDll.so", "the driver library");
      ASSERT_EQ(testkit::run_program(process::join_command_line(
                                         {COMPRESS_PATH, (net_.net() / "ZrvDll.so").string(), (source_ / "ZrvDll.DL_").string()}),
                                     20000, true),
                0);
    }
    // Written just where the file is absent, so a real deliverable is not overwritten.
    for (const char* file : {"VltZrvSr2", "CfgKpx.ZRV"})
      if (!fs::exists(source_ / file)) write_file(source_ / file, std::string("stand-in ") + file);
    fs::create_directories(orvnt_);
    // An installed system names its directory machine-wide, where services find it.
    svctest::set_value("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "Orvnt", REG_SZ,
                       orvnt_.c_str(), static_cast<DWORD>(orvnt_.string().size() + 1));
    DWORD port = svctest::free_tcp_port();
    svctest::set_value(settings::kKey, "TcpPortOverride1500", REG_DWORD, &port, 4);
    svctest::admit_own_group();
  }

  // The terminal goes first, so that the program cannot start a service after the loop has passed
  // it. The services must end before net_ is destroyed with their machine. The result of
  // kill-server is ignored because many tests have already ended the server themselves.
  void TearDown() override {
    tmux({"kill-server"});
    for (const char* name : {"Zarvel", "SNMP", "Lumeth"}) stop_service(name);
  }

  // The socket name keeps this server apart from one the user may be running, and /dev/null keeps
  // the user's tmux configuration out. Arguments are joined with quoting because the paths hold
  // blanks. The result is 0 on success.
  int tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return testkit::run_program(process::join_command_line(args), 20000, true);
  }

  // What a tmux command prints (at most 20 s for it to end).
  std::string tmux_output(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    // The pointers refer into the strings of args, so args must not change from here until the
    // spawn. posix_spawnp needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets out[1] as its standard output and the parent reads out[0]. The parent has to
    // close its own copy of out[1] after the spawn, or read would never report the end of the
    // output.
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "tmux", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A failed spawn skips the loop and gives an empty text. The poll of 100 ms brings control
    // back to the deadline check even when tmux prints nothing; read returning 0 means that the
    // output is complete.
    for (char buffer[4096]; rc == 0 && std::chrono::steady_clock::now() < deadline;) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Reaps the child, which exists just when the spawn succeeded.
    if (rc == 0) testkit::wait_child(pid, std::chrono::seconds(5));
    return text;
  }

  // Starts the program in its own terminal, in the installation source, with `environment`
  // ("NAME=value") on top of what every run gets.
  void start(const std::vector<std::string>& environment = {}) {
    // The ";" arguments separate several commands within one tmux call. The options must come
    // before new-session to apply to its pane: remain-on-exit keeps the screen readable after the
    // program has ended, which the tests rely on when they call screen() after exit_code(), and
    // history-limit keeps lines that scrolled away.
    std::vector<std::string> command = {"start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";",
                                        "set-option", "-g", "history-limit", "20000", ";",
                                        "new-session", "-d", "-s", "install", "-x", "150", "-y", "50",
                                        "-c", source_.string(), "/usr/bin/env"};
    // "-NAME" removes a variable; "NAME=value" sets one over what every run gets.
    std::vector<std::string> settings = {"ZARVEL_NET=" + net_.net().string(), "ZARVEL_MACHINE=LOCAL",
                                         "ZARVEL_CLOCK_SCALE=10", "PATH=" + std::string(TOOLS_DIR) + ":/usr/bin:/bin",
                                         "Orvnt=" + orvnt_.string()};
    // Example: "-Orvnt" adds "-u Orvnt" to the env command and drops the "Orvnt=..." default,
    // which would otherwise set the variable again.
    for (const std::string& e : environment) {
      if (e.starts_with("-")) {
        command.insert(command.end(), {"-u", e.substr(1)});
        // The "=" is part of the prefix, so a variable whose name merely begins the same way
        // stays.
        std::erase_if(settings, [&](const std::string& s) { return s.starts_with(e.substr(1) + "="); });
      } else {
        // Appended after the defaults: env applies assignments from left to right, so the later
        // one wins.
        settings.push_back(e);
      }
    }
    // The assignments follow the "-u" options because env takes its options first.
    command.insert(command.end(), settings.begin(), settings.end());
    // The exit code is written to a file (tmux reaps its panes' processes late, if at all).
    fs::remove(exit_file_);
    // The path of the exit file is passed as $0, so its blanks need no quoting inside the script.
    // The shell creates the file after ./install has returned, which is what ended() looks for; a
    // file left by an earlier run would make ended() true at once, hence the removal above.
    command.insert(command.end(), {"/bin/sh", "-c", "./install; echo $? > \"$0\"", exit_file_.string()});
    ASSERT_EQ(tmux(command), 0);
  }

  // With -l the text is typed character by character and not looked up as a key name. That is why
  // Enter needs a call of its own without -l.
  void keys(const std::string& keys) { ASSERT_EQ(tmux({"send-keys", "-t", "install", "-l", keys}), 0); }
  void enter() { ASSERT_EQ(tmux({"send-keys", "-t", "install", "Enter"}), 0); }

  // Everything the terminal has shown, wrapped lines joined.
  std::string screen() { return tmux_output({"capture-pane", "-p", "-J", "-S", "-", "-E", "-", "-t", "install"}); }

  // Waits until the screen shows `text` `times` times; the screen then.
  std::string wait_for(const std::string& text, int times = 1) {
    // The screen is looked at before the deadline is checked, so there is at least one look. On a
    // timeout the failure is recorded and the last screen returned; the test goes on.
    const auto deadline = std::chrono::steady_clock::now() + kScreenWait;
    std::string shown;
    for (;;) {
      shown = screen();
      // The whole history is searched, not just what is new. A text that was already shown counts
      // again, so waiting for a repeated prompt needs the total: 4 for the first menu and three
      // more.
      if (count(shown, text) >= times) return shown;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the terminal never showed \"" << text << "\" (" << times << " times); it shows:\n" << shown;
        return shown;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Counts matches that do not overlap: "aa" is found twice in "aaaa". The part must not be empty,
  // or the search would stay at the same place for ever.
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  // The program's exit code, once it has ended (-1 when it does not end in time).
  int exit_code() {
    // The limit is passed in milliseconds: 90 * 1000 = 90000.
    if (!svctest::wait_for([&] { return ended(); }, static_cast<int>(kScreenWait.count() * 1000))) {
      ADD_FAILURE() << "the program did not end; the terminal shows:\n" << screen();
      return -1;
    }
    std::string code;
    // The shell's redirection creates the file before echo writes to it, so an existing file may
    // still be empty. The newline shows that the number is complete; atoi stops there.
    svctest::wait_for([&] { return (code = read_file(exit_file_)).find('\n') != std::string::npos; }, 5000);
    return std::atoi(code.c_str());
  }
  // Asks for the file and not for the pane, which stays after the program's end.
  bool ended() const { return fs::exists(exit_file_); }

  // A text as the terminal shows it: tabs become blanks up to the next multiple of 8.
  static std::string as_shown(const std::string& text) {
    std::string out;
    // Counting starts at column 0, so a text with a tab must begin at the start of a line or hold
    // a newline before the tab.
    std::size_t column = 0;
    for (char c : text) {
      // The do loop gives at least one blank: a tab at column 0 becomes 8 blanks, at column 7 one
      // blank, and at column 8 again 8, up to column 16.
      if (c == '\t') {
        do out += ' ';
        while (++column % 8 != 0);
        continue;
      }
      out += c;
      column = c == '\n' ? 0 : column + 1;
    }
    return out;
  }

  // The texts appear on the screen in this order.
  static void expect_in_order(const std::string& shown, std::initializer_list<std::string> texts) {
    // The search goes on behind the previous match, so matches cannot share characters. After
    // "choice:  1\n", the text "\nStopping Services...\n" needs a newline of its own, which proves
    // the empty line between them.
    std::size_t at = 0;
    for (const std::string& raw : texts) {
      const std::string text = as_shown(raw);
      std::size_t found = shown.find(text, at);
      if (found == std::string::npos) {
        // Stops at the first missing text, as there is no position from which to search for the
        // next.
        ADD_FAILURE() << "\"" << text << "\" is not shown (in order) in:\n" << shown;
        return;
      }
      at = found + text.size();
    }
  }

  // Runs the program to its end: the menu key, the keys that answer its questions (each sent
  // once the prompt before it is shown), and a key for "Press any key to continue.".
  int run_option(char key, std::initializer_list<std::pair<std::string, std::string>> answers = {}) {
    // A second run in the same test needs kill-server first, or the session cannot be created.
    start();
    wait_for("Please select your choice:  ");
    keys(std::string(1, key));
    // One showing of the prompt is enough here, so the prompts of a run must differ from each
    // other. A repeated one would be answered before the program asks again.
    for (const auto& [prompt, answer] : answers) {
      wait_for(prompt);
      keys(answer);
    }
    // A reboot ends the program at once; otherwise it waits for a key.
    const auto deadline = std::chrono::steady_clock::now() + kScreenWait;
    // On a timeout the loop ends without a word; exit_code then waits again and reports the
    // failure with the screen.
    while (!ended() && screen().find("Press any key to continue.") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended()) keys(" ");
    return exit_code();
  }


  void set_setting(const char* name, DWORD type, const std::vector<BYTE>& data) {
    ASSERT_EQ(registry::write_value(net_.root(), settings::kKey, name, type, data), 0);
  }
  // The number is stored as a little-endian DWORD with just its lowest byte filled, so platform
  // must be below 256. The default 2 is the Windows NT platform; 1 is Windows 95 and 0 is Win32s,
  // as the messages tested below show.
  void set_version(const std::string& version, DWORD platform = 2) {
    set_setting("WindowsVersion", REG_SZ, sz(version));
    set_setting("WindowsPlatform", REG_DWORD, {static_cast<BYTE>(platform), 0, 0, 0});
  }

  // Empty when the value does not exist, which lets a test check that something was not
  // registered.
  std::optional<std::string> text(const std::string& key, const char* value) const {
    return registry::read_string(net_.root(), key, value);
  }
  std::optional<DWORD> dword(const std::string& key, const char* value) const {
    return registry::read_dword(net_.root(), key, value);
  }

  // Gives 0 when the manager or the service cannot be opened or queried. No real state has that
  // number, as SERVICE_STOPPED is 1, so 0 cannot be mistaken for a stopped service.
  DWORD service_state(const char* name) {
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenService(manager, name, SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    DWORD state = service && QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return state;
  }
  // True means that the start was accepted, not that the service is up. Tests then poll
  // service_state until it is SERVICE_RUNNING.
  bool start_service(const char* name) {
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenService(manager, name, SERVICE_START) : nullptr;
    bool ok = service && StartService(service, 0, nullptr);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return ok;
  }
  void stop_service(const char* name) {
    // Lets TearDown name services that a test never started.
    if (!scm::process_running(net_.root(), name)) return;
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenService(manager, name, SERVICE_STOP) : nullptr;
    SERVICE_STATUS status;
    if (service) ControlService(service, SERVICE_CONTROL_STOP, &status);
    // ControlService can return while the service is still stopping, so the wait is for the end of
    // its process. EXPECT is used, not ASSERT, so the handles are still closed and TearDown goes
    // on to the next service.
    EXPECT_TRUE(svctest::wait_for([&] { return !scm::process_running(net_.root(), name); }, 30000)) << name;
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
  // Registers a service of the machine with its command line.
  void register_service(const char* name, const std::string& image) {
    // The image is stored as a command line, so the caller must quote a path with blanks. The
    // tests do this with process::quote_argument.
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = CreateService(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, "",
                                      nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }

  // The product is 0 or 1, so sounds of another kind or type add nothing.
  int message_beeps() const {
    int n = 0;
    for (const auto& sound : beeps::read_sounds(net_.root())) n += sound.message_beep && sound.type == 0x40;
    return n;
  }
  std::vector<shutdown::Request> reboots() const { return shutdown::read_requests(net_.root()); }

  fs::path drivers() const { return net_.root() / "System32" / "drivers"; }

  // Must stay the first member: the paths below are built from it, and members are initialized in
  // the order of their declaration. It is also destroyed last.
  testkit::TempNet net_;
  fs::path source_ = net_.net() / "install source";
  fs::path orvnt_ = net_.net() / "Orvanta 4.0";
  // The process id keeps test programs that run side by side on separate tmux servers. Tests
  // within one process share the name, so TearDown has to end the server.
  std::string socket_ = "zarvel-install-" + std::to_string(::getpid());
  fs::path exit_file_ = net_.net() / "exit code";
};

// Three refused keys, 8, a and Enter, bring the menu back three times: 1 + 3 = 4 menus and 3
// beeps. The keys are sent without waiting in between, as the wait for the fourth prompt covers
// them all.
TEST_F(Installer, MenuRefusesOtherKeysAndExitEndsAfterAKey) {
  start();
  wait_for("Please select your choice:  ");
  for (const char* key : {"8", "a"}) {
    keys(key);
  }
  enter();
  std::string shown = wait_for("Please select your choice:  ", 4);
  EXPECT_EQ(count(shown, "Install Options:"), 4);
  keys("7");
  wait_for("Press any key to continue.");
  // Checked once the prompt is on the screen, when a program that did not wait could already have
  // ended.
  EXPECT_FALSE(ended()) << "it waits for a key";
  keys("q");
  EXPECT_EQ(exit_code(), 0);
  shown = screen();
  expect_in_order(shown, {"Veltro Palomir 4.00.01 Upgrade Program", "must have already been\npreviously installed.\n" +
                                                                          std::string(79, '-'),
                          "1.  Veltro Corvantis K20 built in server management hardware support\n\n2.  Update",
                          "7.  Exit this program.\n\nPlease select your choice:  8", "choice:  a", "choice:  7\n",
                          "Press any key to continue."});
  EXPECT_EQ(message_beeps(), 3);
  // Leaving through the menu has copied nothing.
  EXPECT_TRUE(directory(orvnt_).empty());
}

// The program ends here by itself, without a menu or a final key, so the test uses start and
// exit_code: run_option would wait for a menu that never comes. The second path has 301
// characters, a slash and 300 letters, against the limit of 259.
TEST_F(Installer, MissingDirectoriesHaltBeforeTheMenu) {
  const struct {
    std::vector<std::string> environment;
    std::string says;
  } cases[] = {
      {{"-Orvnt"}, "\nOrvanta 4.0 directory NOT found.\nPlease make sure Orvanta 4.0 is installed and\n"
                        "the environment variable Orvnt exists.\nInstallation halted!"},
      {{"Orvnt=/" + std::string(300, 'o')}, "longer than 259 characters.\nInstallation halted!"},
      {{"ZARVEL_MACHINE=NOSUCH"}, "ERROR: Unable to locate System32 directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    start(c.environment);
    EXPECT_EQ(exit_code(), 1);
    std::string shown = screen();
    EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Install Options"), std::string::npos);
    tmux({"kill-server"});
  }
}

// Runs the option twice on one machine: first on an empty installation directory, then over the
// installed and running service.
TEST_F(Installer, K20ServersGetEverythingAndTheServiceStarts) {
  // "x" is neither answer, so it is echoed and beeps once, and the question stays open until "n".
  // That is the single beep expected below.
  EXPECT_EQ(run_option('1', {{"Would you like to reboot? (y/n):", "xn"}}), 0);
  std::string shown = screen();
  expect_in_order(shown, {"choice:  1\n", "\nStopping Services...\n", "\nWaiting for services to stop....\n",
                          "\nInstalling Service...\n", "\nInstalling Performance Monitor Extension...\n",
                          "\nInstalling Application Pages...\n", "\nInstalling K20 Device Driver...\n",
                          "\nInstalling SNMP Extension...\n",
                          "\n\nInstallation successful!\nIn order for the new driver to start, the system must be "
                          "rebooted.\nWould you like to reboot? (y/n):xn\n",
                          "Press any key to continue."});
  EXPECT_EQ(shown.find("ERROR"), std::string::npos) << shown;
  EXPECT_EQ(message_beeps(), 1);
  EXPECT_TRUE(reboots().empty());

  // The files, where the installer puts them; the driver library expanded from its source.
  EXPECT_EQ(directory(orvnt_),
            (std::vector<std::string>{"CfgKpx.ZRV", "TavriPM.DLL", "Tavrix.EVX", "Tavrix.HWX", "Tavrix.ZRV", "VltSnmp.DLL",
                                      "VltZrvSr.EXE", "ZARV.HLP", "ZrvCfg.ZRV", "ZrvDll.DLL", "ZrvDll.DL_"}));
  for (const char* file : {"VltZrvSr.EXE", "Tavrix.HWX", "TavriPM.DLL", "ZrvCfg.ZRV", "ZrvDll.DL_", "VltSnmp.DLL"})
    EXPECT_EQ(read_file(orvnt_ / file), read_file(source_ / file)) << file;
  // The expected library is expanded with gzip, apart from the installer's own expansion, so the
  // two results check each other. The paths go in as $0 and $1 because of their blanks.
  const fs::path expanded = net_.net() / "expanded";
  ASSERT_EQ(testkit::run_program(process::join_command_line({"/bin/sh", "-c", "gzip -dc < \"$0\" > \"$1\"",
                                                             (source_ / "ZrvDll.DL_").string(), expanded.string()}),
                                 20000, true),
            0);
  EXPECT_EQ(read_file(orvnt_ / "ZrvDll.DLL"), read_file(expanded));
  // The drivers of the other two options, KPX.SYS and Zarv.SYS, must not be there.
  EXPECT_EQ(directory(drivers()), std::vector<std::string>{"Tavrix.SYS"});

  // The registry as the scripts say, and Ctrinst's registration of the counter DLL.
  EXPECT_EQ(dword("SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service", "TcpIdleTimeout"), 900u);
  EXPECT_EQ(text("SOFTWARE\\Veltro\\Orvanta\\Zarvel\\DLL", "Device Driver"), "\\\\.\\KPX");
  EXPECT_EQ(dword("SYSTEM\\CurrentControlSet\\Services\\Tavrix", "Type"), 1u);
  EXPECT_EQ(text("SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents", "Orvanta"),
            "SOFTWARE\\Veltro\\Orvanta\\SnmpAgent\\CurrentVersion");
  EXPECT_EQ(text(perflib::performance_key("TavriPM"), "Library"), "TavriPM.dll");
  // Just the presence of the value is checked, not its number.
  EXPECT_TRUE(dword(perflib::performance_key("TavriPM"), "First Counter"));

  // The service, registered with its program's path in quotes, starts from there.
  EXPECT_EQ(text(kZarvel, "ImagePath"), "\"" + (orvnt_ / "VltZrvSr.EXE").string() + "\"");
  EXPECT_EQ(text(kZarvel, "DisplayName"), "Veltro Zarvel Service");
  EXPECT_EQ(text(kZarvel, "ObjectName"), "LocalSystem");
  EXPECT_EQ(dword(kZarvel, "Type"), 0x110u);
  EXPECT_EQ(dword(kZarvel, "Start"), 2u);
  EXPECT_EQ(dword(kZarvel, "ErrorControl"), 1u);
  // Proves that the registered command line can be run, and leaves the service running for the
  // second installation.
  ASSERT_TRUE(start_service("Zarvel"));
  EXPECT_TRUE(svctest::wait_for([&] { return service_state("Zarvel") == SERVICE_RUNNING; }, 30000));

  // Again, with the service registered and running: it is stopped, its program replaced, the
  // registration kept, and the reboot asked for.
  tmux({"kill-server"});
  EXPECT_EQ(run_option('1', {{"Would you like to reboot? (y/n):", "Y"}}), 0);
  shown = screen();
  EXPECT_EQ(shown.find("ERROR"), std::string::npos) << shown;
  EXPECT_FALSE(scm::process_running(net_.root(), "Zarvel"));
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(reboots().size(), 1u);
  EXPECT_EQ(reboots()[0].flags, EWX_REBOOT);
}

// The service program of this option comes from VltZrvSr2 but is installed under the name
// VltZrvSr.EXE. The test therefore compares the contents and checks that the source name does not
// turn up in the directory.
TEST_F(Installer, BoardServersGetTheEarlierServiceAndTheBoardDriver) {
  EXPECT_EQ(run_option('2', {{"Would you like to reboot? (y/n):", "n"}}), 0);
  std::string shown = screen();
  expect_in_order(shown, {"\n\nStopping all Orvanta services...\n\n", "\n\nWaiting for services to stop....\n",
                          "\nInstalling Application Pages...\n", "\nInstalling SNMP Extension...\n",
                          "\nInstalling Zarvel Service and Driver...\n", "\n\nInstallation successful!\n",
                          "Would you like to reboot? (y/n):n"});
  EXPECT_EQ(shown.find("ERROR"), std::string::npos) << shown;
  EXPECT_EQ(read_file(orvnt_ / "VltZrvSr.EXE"), read_file(source_ / "VltZrvSr2"));
  EXPECT_EQ(read_file(drivers() / "KPX.SYS"), "image of KPX.SYS");
  EXPECT_FALSE(fs::exists(orvnt_ / "VltZrvSr2"));
  EXPECT_FALSE(text(kZarvel, "ImagePath")) << "only the K20 option registers the service";
}

// Both versions run on the same machine, so the second run finds the HAL of the first. It passes
// just when HAL.DLL is replaced: the image of HAL_351.DLL must give way to that of HAL_35.DLL.
TEST_F(Installer, TesselServersGetTheHalOfTheirVersion) {
  const struct {
    std::string version;
    const char* says;
    const char* hal;
  } cases[] = {{"3.51", "Installing the Tessel HAL for NT 3.51\n", "image of HAL_351.DLL"},
               {"3.50", "Installing the Tessel HAL for NT 3.5\n", "image of HAL_35.DLL"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Set before the program starts, since the run has to find it.
    set_version(c.version);
    EXPECT_EQ(run_option('3', {{"Would you like to reboot? (y/n):", "n"}}), 0);
    std::string shown = screen();
    expect_in_order(shown, {"\nStopping Services...\n", "\nWaiting for services to stop....\n",
                            "\nInstalling an updated Tessel HAL\n", c.says, "\nInstalling new ZARV.SYS device driver...\n",
                            "\nInstalling Zarvel Service...\n", "\nInstalling Application Pages...\n",
                            "\nInstalling SNMP Extension...\n",
                            "\n\nInstallation successful!\nIn order for the new driver and HAL to start, the system "
                            "must be rebooted.\nWould you like to reboot? (y/n):n"});
    EXPECT_EQ(shown.find("ERROR"), std::string::npos) << shown;
    EXPECT_EQ(read_file(net_.root() / "System32" / "HAL.DLL"), c.hal);
    EXPECT_EQ(read_file(drivers() / "Zarv.SYS"), "image of Zarv.SYS");
    EXPECT_EQ(read_file(orvnt_ / "VltZrvSr.EXE"), read_file(source_ / "VltZrvSr2"));
    tmux({"kill-server"});
  }
}

// A refused version or platform must leave the machine as it was. The service is registered from
// the source directory, as nothing is installed yet, and has to keep running through all the
// cases.
TEST_F(Installer, TesselVersionIsCheckedBeforeAnyServiceStops) {
  register_service("Zarvel", process::quote_argument((source_ / "VltZrvSr.EXE").string()));
  ASSERT_TRUE(start_service("Zarvel"));
  ASSERT_TRUE(svctest::wait_for([&] { return service_state("Zarvel") == SERVICE_RUNNING; }, 30000));
  // An unsupported NT version ends the program at once with code 1. A wrong platform or an
  // unreadable version fails the HAL step instead: the program goes on to its final key and ends
  // with 0.
  const struct {
    std::string version;
    DWORD platform;
    int exit_code;
    std::vector<std::string> says;
  } cases[] = {
      {"4.0", 2, 1, {"Windows NT reported that version 4.0 was installed.", "Update of Tessel aborted.\n"}},
      {"3.10", 2, 1,
       {"Windows NT reported that version 3.10 was installed.  This upgrade only supports\n\tNT version 3.5 and 3.51\n\n"
        "Update of Tessel aborted.\n"}},
      {"3.51", 1, 0,
       {"ERROR: This program is not valid on Windows 95, must run Windows NT 3.5 or 3.51!\n\tNot updating HAL\n",
        "ERROR: Installing Tessel HAL\n", "Press any key to continue."}},
      {"3.51", 0, 0,
       {"ERROR: This program is not valid on Windows 3.x with Win32s, must run Windows NT 3.5 or 3.51!\n\tNot updating HAL\n",
        "ERROR: Installing Tessel HAL\n"}},
      {"3.51", 7, 0, {"ERROR: Unknown OS running, must run Windows NT 3.5 or 3.51\n\tNot updating HAL\n"}},
      {"unreadable", 2, 0, {"ERROR: Could not retrieve OS version information, not installing Tessel HAL\n\n",
                            "ERROR: Installing Tessel HAL\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " on platform " + std::to_string(c.platform));
    set_version(c.version, c.platform);
    start();
    wait_for("Please select your choice:  ");
    keys("3");
    // Code 0 marks the cases that wait for a key; the others have ended by themselves.
    if (c.exit_code == 0) {
      wait_for("Press any key to continue.");
      keys(" ");
    }
    EXPECT_EQ(exit_code(), c.exit_code);
    std::string shown = screen();
    std::size_t at = 0;
    for (const std::string& text : c.says) {
      // The search starts at the previous match. Once a text is missing, at is npos and the later
      // texts fail too.
      at = shown.find(as_shown(text), at);
      EXPECT_NE(at, std::string::npos) << text << "\nin:\n" << shown;
    }
    EXPECT_EQ(shown.find("Stopping Services"), std::string::npos);
    EXPECT_EQ(service_state("Zarvel"), SERVICE_RUNNING);
    EXPECT_TRUE(directory(drivers()).empty());
    EXPECT_FALSE(fs::exists(net_.root() / "System32" / "HAL.DLL"));
    tmux({"kill-server"});
  }
}

// Three runs on one machine, each building on the last: the service that option 4 starts must
// still run after option 5. Zarvel is registered beforehand because the client option does not
// install the service program.
TEST_F(Installer, ClientSnmpAndLumethOptionsStartWhatTheyAreTold) {
  register_service("Zarvel", process::quote_argument((source_ / "VltZrvSr.EXE").string()));
  EXPECT_EQ(run_option('4', {{"\n\nStart the Zarvel Service? (Y/N):", "y"},
                             {"\n\nStart the SNMP Service? (Y/N):", "n"},
                             {"\n\nStart the Lumeth Service? (Y/N):", "N"},
                             {"\n\nStart the Brisq Service? (Y/N):", "n"},
                             {"\n\nStart the Tollan? (Y/N):", "y"}}),
            0);
  std::string shown = screen();
  expect_in_order(shown, {"\nStopping all Orvanta services...\n", "\n\nWaiting for services to stop....\n",
                          "\nInstalling Application Pages...\n", "Start the Zarvel Service? (Y/N):y\n",
                          "Start the Tollan? (Y/N):y\n", "\n\nAll Components were installed successfully!\n\n"});
  // Read once, without polling: the service has to be running by the time the program has ended.
  EXPECT_EQ(service_state("Zarvel"), SERVICE_RUNNING);
  // Compared with the K20 listing, the service program, Tavrix.HWX, Tavrix.EVX and the performance
  // and SNMP libraries are absent.
  EXPECT_EQ(directory(orvnt_), (std::vector<std::string>{"CfgKpx.ZRV", "Tavrix.ZRV", "ZARV.HLP", "ZrvCfg.ZRV",
                                                         "ZrvDll.DLL", "ZrvDll.DL_"}));
  tmux({"kill-server"});

  EXPECT_EQ(run_option('5', {{"\n\nRestart the SNMP Service? (Y/N):", "n"}}), 0);
  expect_in_order(screen(), {"\nStopping the SNMP Service\n", "\nWaiting for the SNMP Service to stop...\n",
                             "Restart the SNMP Service? (Y/N):n\n"});
  EXPECT_EQ(read_file(orvnt_ / "VltSnmp.DLL"), read_file(source_ / "VltSnmp.DLL"));
  EXPECT_EQ(service_state("Zarvel"), SERVICE_RUNNING) << "only SNMP is stopped";
  tmux({"kill-server"});

  // An old value is put in first, so the check at the end passes just when option 6 has rewritten
  // it.
  registry::write_value(net_.root(), "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents", "Orvanta",
                        REG_SZ, sz("old"));
  EXPECT_EQ(run_option('6', {{"\n\nRestart the Lumeth Service? (Y/N):", "y"}}), 0);
  expect_in_order(screen(), {"Stopping the Lumeth service...\n", "Waiting for service to stop...\n",
                             "Updating Lumeth's registry values...\n", "Restart the Lumeth Service? (Y/N):y\n"});
  EXPECT_EQ(text("SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents", "Orvanta"),
            "SOFTWARE\\Veltro\\Orvanta\\SnmpAgent\\CurrentVersion");
}

// Two runs with different damage. A failed step does not change the exit code, which stays 0; the
// failures show in the messages and in the closing line.
TEST_F(Installer, EveryFailedStepIsSaidAndTheOthersStillRun) {
  // Each step of the K20 option fails in its own way.
  fs::remove(source_ / "Tavrix.HWX");       // a service file
  fs::remove(source_ / "ANYCount.ini");     // Ctrinst ends with 1
  fs::remove(source_ / "Tavrix.SYS");       // the K20 driver
  write_file(source_ / "ZrvDll.DL_", "not compressed");  // expand ends with 13
  // An earlier library is put in place to show that a failed expansion leaves it untouched.
  write_file(orvnt_ / "ZrvDll.DLL", "the old library");
  // No answers are given, because after a failed step the program does not ask about a reboot.
  EXPECT_EQ(run_option('1'), 0);
  std::string shown = screen();
  expect_in_order(shown, {"\nInstalling Service...\n", "ERROR: Installing Zarvel Service.\n",
                          "\nInstalling Performance Monitor Extension...\n", "ERROR: \"Ctrinst /hide\" ended with exit code 1.\n",
                          "ERROR: Installing Performance Monitor Extensions\n", "\nInstalling Application Pages...\n",
                          "ERROR: \"expand ZrvDll.DL_ \"" + (orvnt_ / "ZrvDll.DLL").string() + "\"\" ended with exit code 13.\n",
                          "ERROR: Expanding BVX Dll.\n", "\nInstalling K20 Device Driver...\n",
                          "ERROR: installing K20 driver\n", "\nInstalling SNMP Extension...\n",
                          "\n\nERROR: All Components were not installed successfuly!\n\n", "Press any key to continue."});
  EXPECT_EQ(shown.find("reboot"), std::string::npos);
  EXPECT_EQ(read_file(orvnt_ / "ZrvDll.DLL"), "the old library");
  // The SNMP step comes after the failed ones, so its file proves that the program went on.
  EXPECT_TRUE(fs::exists(orvnt_ / "VltSnmp.DLL"));
  tmux({"kill-server"});

  // A registry script with a mistake stops the pages step at once; a refused registration
  // gives its error code.
  fs::copy_file(INSTALL_SOURCE "/Tavrix.HWX", source_ / "Tavrix.HWX");
  // "many" is not a number, so the script cannot be carried out.
  write_file(source_ / "TavrPage.INI", "\\Registry\\Machine\\SOFTWARE\\X\n    Count = REG_DWORD many\n");
  // Removed in case the first run left it; otherwise the last check would prove nothing.
  fs::remove(orvnt_ / "ZARV.HLP");
  // A REG_MULTI_SZ list ends with an empty string. The NUL added here closes the key's name and
  // the one from sz closes the list.
  set_setting(settings::kFailCreateKeys, REG_MULTI_SZ, sz(kZarvel + std::string(1, '\0')));
  // Tavrix.HWX is back, so the service step now gets past its files and fails at the registration.
  // That is why its message carries an error code this time.
  EXPECT_EQ(run_option('1'), 0);
  shown = screen();
  expect_in_order(shown, {"ERROR: Installing Zarvel Service. Error Code = 5\n",
                          "ERROR: \"regini TavrPage.INI\" ended with exit code 13.\n",
                          "ERROR: Configuring application pages\n", "\nInstalling K20 Device Driver...\n",
                          "All Components were not installed successfuly!"});
  EXPECT_FALSE(fs::exists(orvnt_ / "ZARV.HLP")) << "the pages step stopped at its first failure";
}

TEST_F(Installer, AChildThatHangsIsEndedAndItsStepFails) {
  // A regini that never ends, found before the machine's own (the program's directory first).
  write_file(source_ / "regini", "#!/bin/sh\nexec sleep 117\n");
  fs::permissions(source_ / "regini", fs::perms::owner_all);
  EXPECT_EQ(run_option('6'), 0);
  std::string shown = screen();
  expect_in_order(shown, {"Updating Lumeth's registry values...\n",
                          "ERROR: \"regini LM_SNMP.INI\" did not finish within 15 seconds.\n",
                          "ERROR: Updating Lumeth registry keys\n", "Press any key to continue."});
  // After the failed registry step the restart question is not asked, so the run needs no answers.
  EXPECT_EQ(shown.find("Restart the Lumeth"), std::string::npos);
  // pgrep gives a result other than 0 when no process matches.
  EXPECT_NE(testkit::run_program("pgrep -f \"sleep 117\"", 5000, true), 0) << "the hung child was ended";
}

// Unlike a declined reboot, a refused one gives exit code 1. The system stays up, so the program
// also waits for its final key.
TEST_F(Installer, AFailedRebootIsSaid) {
  set_setting("DenyShutdownPrivilege", REG_DWORD, {1, 0, 0, 0});
  EXPECT_EQ(run_option('2', {{"Would you like to reboot? (y/n):", "y"}}), 1);
  expect_in_order(screen(), {"Would you like to reboot? (y/n):y\n",
                             "ERROR: The system cannot be rebooted: the shutdown privilege is not held. Error Code = 1300\n"
                             "Please restart the system yourself.\n",
                             "Press any key to continue."});
  // The refused attempt must not be recorded as a request.
  EXPECT_TRUE(reboots().empty());
}

}  // namespace
