// A temporary machine with a plug-in directory, and VltZrvSr running on it as a process or under
// the service manager. Every wait is bounded.
#pragma once
#include <grp.h>
#include <unistd.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "msglib/zrvobject.h"
#include "plat/eventlog.h"
#include "plat/machine.h"
#include "plat/registry.h"
#include "plat/scm.h"
#include "plat/testing/temp_machine.h"
#include "plat/ui.h"
#include "plat/testing/wait.h"

extern char** environ;

namespace svctest {

namespace fs = std::filesystem;

using plat::testkit::wait_for;

inline std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A port the service can listen on, outside the range the kernel hands out to outgoing
// connections (so no client's local port can take it meanwhile).
inline WORD free_tcp_port() {
  std::random_device random;
  for (int attempt = 0; attempt < 200; ++attempt) {
    WORD port = static_cast<WORD>(20000 + random() % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// Whether something accepts TCP connections on the loopback port.
inline bool tcp_listening(WORD port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline void set_value(const char* key_path, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, plat::KEY_ALL_ACCESS, nullptr, &key,
                                 &disposition),
            0);
  plat::RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size);
  plat::RegCloseKey(key);
}

// Makes the test process's own group the machine's admin group, so that the service's
// administrator-only pipes and objects let the test in whoever runs it.
inline void admit_own_group() {
  if (const group* g = ::getgrgid(::getegid())) {
    std::string name = g->gr_name;
    set_value(plat::settings::kKey, "AdminGroup", plat::REG_SZ, name.c_str(), static_cast<DWORD>(name.size() + 1));
  }
}

class Machine {
 public:
  Machine() {
    root_ = net_.root();
    plugins_ = root_ / "install";
    fs::create_directories(plugins_);
    setenv("Orvnt", plugins_.c_str(), 1);
    port_ = free_tcp_port();
    DWORD port = port_;
    set_value("SYSTEM\\CurrentControlSet\\Control\\Platform", "TcpPortOverride1500", plat::REG_DWORD, &port, 4);
    plat::eventlog::register_source(nullptr, "Zarvel", VLTZRVSR_PATH);
  }
  ~Machine() {
    stop_process();
    stop_service();
  }

  // A service the test started under the service manager never outlives the test.
  void stop_service() {
    if (!plat::scm::process_running(root_, "Zarvel")) return;
    plat::SC_HANDLE manager = plat::OpenSCManager(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS);
    plat::SC_HANDLE service = manager ? plat::OpenService(manager, "Zarvel", plat::SERVICE_ALL_ACCESS) : nullptr;
    plat::SERVICE_STATUS status;
    if (service) plat::ControlService(service, plat::SERVICE_CONTROL_STOP, &status);
    wait_for([&] { return !plat::scm::process_running(root_, "Zarvel"); });
    if (service) plat::CloseServiceHandle(service);
    if (manager) plat::CloseServiceHandle(manager);
  }

  const fs::path& root() const { return root_; }
  const fs::path& plugins() const { return plugins_; }
  pid_t pid() const { return pid_; }  // of the process start_process started
  WORD port() const { return port_; }

  // Puts a fixture plug-in into the plug-in directory under `name`, with its settings.
  void add_plugin(const char* fixture, const std::string& name, const std::string& settings = "") {
    fs::copy_file(fixture, plugins_ / name, fs::copy_options::overwrite_existing);
    if (!settings.empty()) std::ofstream(plugins_ / (name + ".cfg")) << settings;
  }
  void add_file(const std::string& name, const std::string& bytes) { std::ofstream(plugins_ / name) << bytes; }
  std::vector<std::string> plugin_log(const std::string& name) const { return read_lines(plugins_ / (name + ".log")); }

  // Runs VltZrvSr with these arguments; standard input stays open until stop_process.
  void start_process(const std::vector<std::string>& args, const fs::path& directory = {}) {
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<std::string> all{VLTZRVSR_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, VLTZRVSR_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    input_ = input[1];
  }

  // Ends a process-mode service by closing its box (its standard input); its exit code, 128 + the
  // signal that ended it, or -1 when it had to be killed.
  int stop_process() {
    if (pid_ <= 0) return -1;
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    int code = plat::testkit::wait_child(pid_, std::chrono::seconds(10));
    pid_ = 0;
    return code;
  }

  // Waits for the program to end by itself; its exit code or -1.
  int wait_exit() {
    int status = 0;
    pid_t done = 0;
    bool ended = wait_for([&] { return (done = ::waitpid(pid_, &status, WNOHANG)) != 0; });
    if (!ended) return -1;
    pid_ = 0;
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<plat::eventlog::Record> events() const {
    std::vector<plat::eventlog::Record> out;
    plat::eventlog::read_records(root_, 0, &out);
    return out;
  }
  bool has_event(DWORD id) const {
    for (const auto& e : events())
      if (e.event_id == id) return true;
    return false;
  }
  std::vector<std::string> boxes() const {
    std::vector<std::string> out;
    for (const auto& r : plat::ui::read_spool(root_)) out.push_back(r.box.caption + ": " + r.box.text);
    return out;
  }
  bool has_box(const std::string& caption_and_text) const {
    for (const auto& b : boxes())
      if (b == caption_and_text) return true;
    return false;
  }

 private:
  plat::testkit::TempNet net_{"SVCTEST"};
  fs::path root_, plugins_;
  WORD port_ = 0;
  pid_t pid_ = 0;
  int input_ = -1;
};

// One request and its reply.
struct Reply {
  Reply() = default;
  Reply(Reply&& other) noexcept : error(other.error), message(other.message) { other.message.payload = nullptr; }
  Reply& operator=(Reply&&) = delete;
  ~Reply() { std::free(message.payload); }
  DWORD error = 0;
  NpMessage message;
  std::string payload() const {
    return message.payload ? std::string(static_cast<const char*>(message.payload), message.length) : std::string();
  }
};

inline Reply transact(ZrvObject& connection, DWORD code, DWORD argument, const std::string& payload = "") {
  Reply r;
  r.error = connection.SendMessage(payload.data(), static_cast<DWORD>(payload.size()), code, argument, 0);
  if (r.error == 0) r.error = connection.RecvMessage(&r.message);
  return r;
}

}  // namespace svctest
