/*
 * Holds the last error code, one per thread so that calls on other threads don't overwrite it, and
 * translates errno values into Windows codes. The translation only returns its result; a caller
 * that wants it as the last error must set it.
 */
#include <cerrno>

#include "plat/errors.h"

namespace plat {

namespace {
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

DWORD win32_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC: return ERROR_DISK_FULL;
    case EBUSY: return ERROR_BUSY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    // A refused Unix socket connection means nobody is listening, so it reads like a missing name.
    case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;
    case ECONNRESET: return ERROR_BROKEN_PIPE;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace plat
