// What a client and the server's listener say before the first frame. The client sends one
// request byte; the listener answers with a Reply (and, for a granted connection, the control
// socket as SCM_RIGHTS). A probe asks only whether an instance is free.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "plat/names.h"

namespace plat::pipes::detail {

inline constexpr char kRequestConnect = 'C';
inline constexpr char kRequestProbe = 'W';

// The size of the shared page the listener makes for each connection.
inline constexpr std::size_t kSharedPageSize = 4096;

struct Reply {
  std::uint32_t status = 0;           // Win32: 0, 231 (no free instance), 5 (refused)
  std::uint32_t pipe_type = 0;        // PIPE_TYPE_BYTE or PIPE_TYPE_MESSAGE
  std::uint32_t default_timeout = 0;  // for NMPWAIT_USE_DEFAULT_WAIT
};

// The socket of pipe `name` on the machine at `root` (names fold to lower case).
inline std::filesystem::path socket_path(const std::filesystem::path& root, std::string_view name) {
  return root / "pipe" / names::file_name_for(name, true);
}

// The lock that the serving process holds for as long as it has instances of the name. Object
// names never start with '.', so this never meets a pipe's own socket.
inline std::filesystem::path lock_path(const std::filesystem::path& root, std::string_view name) {
  return root / "pipe" / ("." + names::file_name_for(name, true) + ".lock");
}

}  // namespace plat::pipes::detail
