/*
 * Turns the peer's plain uid into an optional one, and folds a read into a status plus exactly the
 * bytes that arrived, none on failure.
 */
#include "pipe_test_support.h"

#include <optional>

namespace pipetest {

Peer::Peer(const std::vector<std::string>& args, int uid)
    : ChildProcess(PIPE_PEER, args, uid >= 0 ? std::optional<uid_t>(static_cast<uid_t>(uid)) : std::nullopt) {}

DWORD read_message(HANDLE pipe, std::string& out, DWORD buffer_size) {
  out.assign(buffer_size, '\0');
  DWORD got = 0;
  BOOL ok = plat::ReadFile(pipe, out.data(), buffer_size, &got, nullptr);
  out.resize(got);
  return ok ? 0 : plat::GetLastError();
}

}  // namespace pipetest
