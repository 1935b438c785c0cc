// Win32 error numbers used by the system, and the thread's last-error value.
#pragma once
#include "plat/types.h"

namespace plat {

// Numbers match those of Win32, so they can be compared with documented values and must not be
// renumbered. Zero is success, which lets callers test a status directly.
inline constexpr DWORD ERROR_SUCCESS = 0;
// CounterLibrary::collect returns this when the library has not been opened.
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
// The performance host uses this for a registry value of the wrong type, a Library value that is
// not a plain file name, and a DLL whose byte counts disagree.
inline constexpr DWORD ERROR_INVALID_DATA = 13;
// Memory exhaustion has two numbers, 8 and 14, so a test for one misses the other.
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_BAD_COMMAND = 22;
// Marks the normal end of a file enumeration, not a fault.
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_CRC = 23;
inline constexpr DWORD ERROR_BAD_LENGTH = 24;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_REM_NOT_LIST = 51;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_NETWORK_BUSY = 54;
inline constexpr DWORD ERROR_UNEXP_NET_ERR = 59;
// Creating a file that must be new gives 80, while 183 below is the usual number for existing
// directories and named objects.
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_OPEN_FAILED = 110;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
// The time-out of a wait for a named pipe. Other time-outs have their own numbers: 258 for object
// waits, 1460 in general and 10060 for sockets.
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
// Differs from ERROR_MORE_DATA (234), which can accompany a partial result; both call for a larger
// buffer.
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
// 126 means the library itself, or one it depends on, was not found; 127 means it was found but
// lacks a requested function.
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr DWORD ERROR_BAD_PIPE = 230;
inline constexpr DWORD ERROR_PIPE_BUSY = 231;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
// The signal on which CounterLibrary::collect doubles its buffer and tries again.
inline constexpr DWORD ERROR_MORE_DATA = 234;
// Reported when a client connected before the server began to wait. The pipe is usable, so servers
// treat it as success.
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;
// Ends registry and similar enumerations in the normal way.
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
// Overlapped I/O has started and will finish later, so its buffer must stay valid.
// ERROR_IO_INCOMPLETE (996) answers a poll made before it is done.
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_CAN_NOT_COMPLETE = 1003;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_KEY_HAS_CHILDREN = 1020;
inline constexpr DWORD ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;
inline constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;  // also: the BIOS event log is empty
// Says only that the service supplied its own code, which is carried in a separate field of its
// status.
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
// The service remains until its last open handle is closed, so creating it again can fail
// meanwhile.
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_END_OF_MEDIA = 1100;  // also: end of the BIOS event log
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
// Adjusting privileges can report success and still set this, so the last error has to be checked
// even then.
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CONTROL_ID_NOT_FOUND = 1421;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_EVENTLOG_FILE_CORRUPT = 1500;
inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;
inline constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// Wait results.
inline constexpr DWORD WAIT_OBJECT_0 = 0;
// The wait did obtain the mutex, but its previous owner ended without releasing it, so the
// protected data may be half changed.
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
// Stands for no object at all; the reason is in the last error.
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// WinSock numbers.
inline constexpr DWORD WSAEINTR = 10004;
// Many of these are BSD error numbers plus 10000, such as 9 for a bad descriptor. Linux numbers
// differ for later ones: its EWOULDBLOCK is 11, not 35, so adding 10000 to errno does not convert
// it.
inline constexpr DWORD WSAEBADF = 10009;
inline constexpr DWORD WSAEACCES = 10013;
inline constexpr DWORD WSAEFAULT = 10014;
inline constexpr DWORD WSAEINVAL = 10022;
inline constexpr DWORD WSAEMFILE = 10024;
// A non-blocking socket is merely not ready; the operation can be repeated later.
inline constexpr DWORD WSAEWOULDBLOCK = 10035;
inline constexpr DWORD WSAENOTSOCK = 10038;
inline constexpr DWORD WSAEAFNOSUPPORT = 10047;
inline constexpr DWORD WSAEADDRINUSE = 10048;
inline constexpr DWORD WSAEADDRNOTAVAIL = 10049;
inline constexpr DWORD WSAENETDOWN = 10050;
inline constexpr DWORD WSAENETUNREACH = 10051;
inline constexpr DWORD WSAECONNABORTED = 10053;
inline constexpr DWORD WSAECONNRESET = 10054;
inline constexpr DWORD WSAENOBUFS = 10055;
inline constexpr DWORD WSAENOTCONN = 10057;
inline constexpr DWORD WSAESHUTDOWN = 10058;
inline constexpr DWORD WSAETIMEDOUT = 10060;
inline constexpr DWORD WSAECONNREFUSED = 10061;
inline constexpr DWORD WSAEHOSTUNREACH = 10065;
inline constexpr DWORD WSAVERNOTSUPPORTED = 10092;
inline constexpr DWORD WSANOTINITIALISED = 10093;
inline constexpr DWORD WSAHOST_NOT_FOUND = 11001;

// LAN Manager numbers.
inline constexpr DWORD NERR_Success = 0;
inline constexpr DWORD NERR_NoNetworkResource = 2039;
inline constexpr DWORD NERR_InvalidComputer = 2351;

// Exception codes the service reports.
inline constexpr DWORD STATUS_NO_MEMORY_CODE = 0xC0000017u;

// Read it directly after the failing call, as load() does after LoadLibrary, because a later call
// may replace it.
DWORD GetLastError();
void SetLastError(DWORD error);

// Maps an errno value to the nearest Win32 number (ENOENT -> 2, EACCES -> 5, ...).
DWORD win32_from_errno(int err);

// Keeps the last error across a scope (logging, cleanup) so that it is never clobbered.
class LastErrorGuard {
 public:
  // Captures the value at construction, so the guard has to be declared before the work that might
  // change it.
  LastErrorGuard() : saved_(GetLastError()) {}
  // With 5 saved and cleanup setting 6, the caller sees 5 again. Locals declared after the guard
  // are destroyed before it, so their destructors are covered too.
  ~LastErrorGuard() { SetLastError(saved_); }
  // A copy would restore the same value a second time, at the end of another scope.
  LastErrorGuard(const LastErrorGuard&) = delete;
  LastErrorGuard& operator=(const LastErrorGuard&) = delete;

 private:
  DWORD saved_;
};

}  // namespace plat
