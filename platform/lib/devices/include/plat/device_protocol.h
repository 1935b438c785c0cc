// The wire protocol between a device handle and the server behind <root>/dev/NAME.
//
// The socket is SOCK_SEQPACKET, so every frame is one message. A client sends requests, each
// with a tag of its choosing; the server answers each request once, in any order, with the same
// tag. Reads and controls may stay unanswered for as long as the device has nothing to give, so
// a pending read never holds up a control on the same handle.
//
//   request:  RequestHeader, then the payload (write data, control input)
//   response: ResponseHeader, then the payload (read data, control output)
//
// All words are little-endian (the host order of every machine this runs on).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace plat::devices::wire {

enum class Op : std::uint32_t {
  open = 1,     // arg = access mask of CreateFile; must be the first request of a connection
  read = 2,     // size = most bytes wanted
  write = 3,    // payload = the bytes
  control = 4,  // arg = control code, size = output buffer size, payload = input
  cancel = 5,   // arg = tag of an earlier request; no answer; a late answer to it is dropped
};

struct RequestHeader {
  std::uint32_t op;
  std::uint32_t tag;
  std::uint32_t arg;
  std::uint32_t size;
};

struct ResponseHeader {
  std::uint32_t tag;
  std::uint32_t status;  // Win32 number; 0 = success
};

// Largest payload of one frame either way; larger transfers fail with 87 on the client.
inline constexpr std::uint32_t max_payload = 64 * 1024;

// The socket of device `name` on the machine at `root`: <root>/dev/<name folded to lower case>,
// so "\\.\TAVRIX" and "\\.\tavrix" reach the same device.
std::filesystem::path socket_path(const std::filesystem::path& root, std::string_view name);

}  // namespace plat::devices::wire

namespace plat::devices::wire {

// A connected / listening SOCK_SEQPACKET socket at `path` (close-on-exec); -1 with errno set on
// failure. Paths longer than a socket address holds are reached through their directory.
int connect_socket(const std::filesystem::path& path);
int listen_socket(const std::filesystem::path& path);

}  // namespace plat::devices::wire
