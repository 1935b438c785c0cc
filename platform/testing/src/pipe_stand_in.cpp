/*
 * Serves a named pipe from its own thread, one client at a time, passing each connected instance
 * to the given callback. The constructor returns once the first instance exists or five seconds
 * have passed. The destructor sets the stop flag and then connects as a client itself, which
 * releases the thread from its blocking wait, before it joins.
 */
#include "plat/testing/pipe_stand_in.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "plat/io.h"
#include "plat/pipes.h"

namespace plat::testkit {

PipeStandIn::PipeStandIn(std::string name, DWORD buffer_size, std::function<void(HANDLE)> serve)
    : name_(std::move(name)), buffer_size_(buffer_size), serve_(std::move(serve)), thread_([this] { run(); }) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!listening_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PipeStandIn::~PipeStandIn() {
  stop_ = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (listening_ && std::chrono::steady_clock::now() < deadline) {
    HANDLE h = CreateFile(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Joining a thread that still waits for a client would hang, so the process ends with a message
  // instead.
  if (listening_) {
    std::fprintf(stderr, "pipe stand-in %s: the listening instance could not be woken\n", name_.c_str());
    std::abort();
  }
  thread_.join();
}

void PipeStandIn::run() {
  while (!stop_) {
    HANDLE pipe = CreateNamedPipe(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, buffer_size_, buffer_size_, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) break;
    listening_ = true;
    // A client may connect between the creation of the pipe and this call, which then fails with
    // ERROR_PIPE_CONNECTED although the connection is good.
    bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (connected && !stop_) serve_(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }
  listening_ = false;
}

}  // namespace plat::testkit
