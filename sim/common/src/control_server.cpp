/*
 * Carries text commands to a running simulator over a socket and provides the command line the
 * simulator programs share. ControlServer handles one client at a time on its own thread: one
 * receive, one call of the callback, one answer, then the connection closes. send_command is the
 * client half and finds the socket through the same control_path, so both sides must agree on root
 * and name. simulator_main either runs the simulator until a stop signal or joins its arguments
 * into one command and sends it.
 */
#include "sim/control_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "plat/device_protocol.h"
#include "plat/machine.h"
#include "plat/names.h"

namespace sim {

namespace wire = plat::devices::wire;

std::filesystem::path control_path(const std::filesystem::path& root, std::string_view name) {
  return root / "sim" / (plat::names::file_name_for(name, true) + ".ctl");
}

ControlServer::ControlServer(const std::filesystem::path& root, std::string_view name, Execute execute)
    : listener_(control_path(root, name)), execute_(std::move(execute)) {
  // Started last, because the loop uses both the listener and the callback at once.
  thread_ = std::thread([this] { loop(); });
}

ControlServer::~ControlServer() {
  // Makes accept return -1, which ends the loop; without it the join would wait forever. A command
  // already running is finished first.
  listener_.stop();
  thread_.join();
}

void ControlServer::loop() {
  std::vector<char> buffer(4096);
  for (int fd; (fd = listener_.accept()) >= 0;) {
    // One command per connection; a client that sends nothing is dropped after a second.
    pollfd one{fd, POLLIN, 0};
    // Clients are served in turn, so a silent one would otherwise hold up the next client and the
    // destructor.
    if (::poll(&one, 1, 1000) == 1) {
      ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        std::string answer = execute_(std::string_view(buffer.data(), got));
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }
}

std::string send_command(const std::filesystem::path& root, std::string_view name, std::string_view line) {
  int fd = wire::connect_socket(control_path(root, name));
  if (fd < 0) return "error no simulator serves " + std::string(name) + " on this machine\n";
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    std::vector<char> buffer(64 * 1024);
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got > 0) answer.assign(buffer.data(), got);
  }
  ::close(fd);
  // Empty covers a failed or partial send, a receive that timed out and a server that closed
  // without answering.
  return answer.empty() ? "error the simulator did not answer\n" : answer;
}

// The sign is taken off first and the limit applies to the magnitude, so results run from
// -4294967295 to 4294967295. "-0x10" gives -16, and "0x100000000" is refused.
std::int64_t parse_number(const std::string& word) {
  std::string text = word;
  bool negative = !text.empty() && text[0] == '-';
  if (negative || (!text.empty() && text[0] == '+')) text.erase(0, 1);
  int base = 10;
  // A bare "0x" is too short for this branch; it is read as decimal, stops at the x and is refused
  // below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.erase(0, 2);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The end check refuses trailing characters, as in "12ab"; ec catches values too large even for
  // 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 0xFFFFFFFFull)
    throw BadCommand("not a number: " + word);
  return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

std::string run_command(std::string_view line, const std::function<std::string(std::vector<std::string>)>& run) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return "error empty command\n";
  try {
    return run(std::move(words));
  } catch (const BadCommand& bad) {
    return std::string("error ") + bad.what() + "\n";
  }
}

int simulator_main(int argc, char** argv, const char* program, const char* default_name, const Serve& serve) {
  auto usage = [&] {
    std::cerr << "usage: " << program << " [--root DIR] [--name NAME] serve\n       " << program
              << " [--root DIR] [--name NAME] COMMAND [ARG...]\n";
    return 2;
  };
  std::filesystem::path root;
  std::string name = default_name;
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--root") == 0)
      root = argv[i + 1];
    else if (std::strcmp(argv[i], "--name") == 0)
      name = argv[i + 1];
    else
      return usage();
  }
  if (i >= argc) return usage();
  if (root.empty()) root = plat::machine::local_root();

  if (std::strcmp(argv[i], "serve") == 0) {
    // Threads inherit the blocked mask, so a stop signal stays pending for sigwait instead of
    // ending the process before `serve` can tear the simulator down.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before any thread starts
    try {
      serve(root, name, [&] {
        std::cout << program << ": serving \\\\.\\" << name << " on " << root.string() << std::endl;
        int signal = 0;
        sigwait(&stop_signals, &signal);
      });
    } catch (const std::exception& e) {
      std::cerr << program << ": " << e.what() << '\n';
      return 1;
    }
    return 0;
  }

  std::string line;
  for (; i < argc; ++i) line += std::string(line.empty() ? "" : " ") + argv[i];
  std::string answer = send_command(root, name, line);
  // Only an answer that begins with "ok" goes to stdout with exit code 0. Others go to stderr with
  // 1, and usage errors return 2.
  bool ok = answer.rfind("ok", 0) == 0;
  std::fputs(answer.c_str(), ok ? stdout : stderr);
  return ok ? 0 : 1;
}

}  // namespace sim
