// The other process of the pipe tests. Commands (pipe names as the system writes them):
//   open NAME            open one client end; exit status = 0 or the Win32 error
//   echo NAME N          open, then N times: write a message of i*333 bytes, read it back
//   hold NAME N          open N client ends at once, print "opened K error E", wait for stdin
//                        to close, then close them all
//   call NAME N          N CallNamedPipe exchanges whose reply must echo the request
//   serve NAME [guarded [FDS]]
//                        create one instance (guarded: with the service security attributes;
//                        FDS: first lower the process's descriptor limit to FDS), print
//                        "serving" (or exit with the error), then answer each line "cpu" on
//                        stdin with "cpu MS" (processor time used so far) until stdin closes
//   flood NAME N         connect N times to the pipe's socket without a word, print
//                        "flooded K", wait for stdin to close
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/handshake.h"
#include "plat/machine.h"
#include "plat/pipes.h"
#include "plat/security_descriptor.h"

namespace {

HANDLE open_pipe(const char* name) {
  return plat::CreateFile(name, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
}

int echo(const char* name, int count) {
  HANDLE h = open_pipe(name);
  if (h == plat::INVALID_HANDLE_VALUE) return static_cast<int>(plat::GetLastError() & 0xFF);
  DWORD mode = plat::PIPE_READMODE_MESSAGE;
  if (!plat::SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) return 200;
  for (int i = 0; i < count; ++i) {
    std::string message(static_cast<std::size_t>(i) * 333, static_cast<char>('a' + i % 26));
    DWORD moved = 0;
    if (!plat::WriteFile(h, message.data(), static_cast<DWORD>(message.size()), &moved, nullptr)) return 201;
    std::string back(message.size() + 16, '\0');
    if (!plat::ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &moved, nullptr)) return 202;
    back.resize(moved);
    if (back != message) return 203;
  }
  plat::CloseHandle(h);
  return 0;
}

int hold(const char* name, int count) {
  std::vector<HANDLE> ends;
  DWORD error = 0;
  for (int i = 0; i < count; ++i) {
    HANDLE h = open_pipe(name);
    if (h == plat::INVALID_HANDLE_VALUE) {
      error = plat::GetLastError();
      break;
    }
    ends.push_back(h);
  }
  std::printf("opened %zu error %u\n", ends.size(), error);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (HANDLE h : ends) plat::CloseHandle(h);
  return 0;
}

int call(const char* name, int count) {
  for (int i = 0; i < count; ++i) {
    std::string request = "request " + std::to_string(::getpid()) + " " + std::to_string(i);
    char reply[64];
    DWORD read = 0;
    if (!plat::CallNamedPipe(name, request.data(), static_cast<DWORD>(request.size()), reply, sizeof reply, &read,
                             10000))
      return static_cast<int>(plat::GetLastError() & 0xFF);
    if (std::string(reply, read) != request) return 203;
  }
  return 0;
}

// Silent connections to the pipe's socket: what any local user can make.
int flood(const char* name, int count) {
  auto unc = plat::names::parse_unc(name);
  if (!unc) return 100;
  auto socket = plat::pipes::detail::socket_path(plat::machine::local_root(), unc->name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.string().size() >= sizeof address.sun_path) return 100;
  std::strcpy(address.sun_path, socket.c_str());
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  std::printf("flooded %zu\n", held.size());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : held) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  std::string command = argv[1];
  if (command == "open") {
    HANDLE h = open_pipe(argv[2]);
    if (h == plat::INVALID_HANDLE_VALUE) return static_cast<int>(plat::GetLastError() & 0xFF);
    plat::CloseHandle(h);
    return 0;
  }
  if (command == "echo" && argc > 3) return echo(argv[2], std::atoi(argv[3]));
  if (command == "hold" && argc > 3) return hold(argv[2], std::atoi(argv[3]));
  if (command == "call" && argc > 3) return call(argv[2], std::atoi(argv[3]));
  if (command == "flood" && argc > 3) return flood(argv[2], std::atoi(argv[3]));
  if (command == "serve") {
    bool guarded = argc > 3 && std::string(argv[3]) == "guarded";
    if (argc > 4) {
      rlimit limit{static_cast<rlim_t>(std::atoi(argv[4])), static_cast<rlim_t>(std::atoi(argv[4]))};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 101;
    }
    HANDLE h = plat::CreateNamedPipe(argv[2], plat::PIPE_ACCESS_DUPLEX, plat::PIPE_TYPE_MESSAGE | plat::PIPE_READMODE_MESSAGE,
                                     plat::PIPE_UNLIMITED_INSTANCES, 8000, 8000, 0,
                                     guarded ? plat::security::service_attributes() : nullptr);
    if (h == plat::INVALID_HANDLE_VALUE) return static_cast<int>(plat::GetLastError() & 0xFF);
    std::printf("serving\n");
    std::fflush(stdout);
    std::string line;
    char c;
    while (::read(0, &c, 1) > 0) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "cpu") {
        rusage used{};
        ::getrusage(RUSAGE_SELF, &used);
        long ms = (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000L +
                  (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000L;
        std::printf("cpu %ld\n", ms);
        std::fflush(stdout);
      }
      line.clear();
    }
    plat::CloseHandle(h);
    return 0;
  }
  return 100;
}
