// The request server: the request pipe and TCP listeners, one connection thread per client,
// and the driver-type responder on the older 208-byte request pipe.
#pragma once
#include <string>
#include <vector>

#include "msglib/zrvobject.h"
#include "plat/types.h"

inline constexpr const char* REQUEST_PIPE_NAME = "\\\\.\\pipe\\VLT_ZRV";
inline constexpr const char* LEGACY_PIPE_NAME = "\\\\.\\pipe\\QorZarv";
inline constexpr WORD REQUEST_TCP_PORT = 1500;
inline constexpr int LISTENER_RUNS = 10;
// Clock time between a listener's end and its next run.
inline constexpr DWORD LISTENER_RESTART_PAUSE_MS = 1000;

// The service's configuration key, and its list of addresses TCP clients may connect from
// (REG_MULTI_SZ of dotted IPv4 addresses; missing: loopback addresses only).
inline constexpr const char* SERVICE_CONFIG_KEY = "SOFTWARE\\Veltro\\Orvanta\\Zarvel\\Service";
inline constexpr const char* TCP_ALLOWED_CLIENTS_VALUE = "TcpAllowedClients";
// How long (seconds, REG_DWORD) a TCP client may stay silent before the service closes its
// connection; missing or 0: the default.
inline constexpr const char* TCP_IDLE_TIMEOUT_VALUE = "TcpIdleTimeout";
inline constexpr DWORD TCP_IDLE_TIMEOUT_DEFAULT = 900;
// Platform setting that moves the TCP port on one machine (tests run many machines on one host).
inline constexpr const char* TCP_PORT_OVERRIDE_SETTING = "TcpPortOverride1500";

BOOL StartRequestListeners();
DWORD PipeListenerThread(void* unused);
DWORD TcpListenerThread(void* unused);
DWORD ProcessMessage(void* connection);  // owns the ZrvObject it is given

// Each answers the request and gives the result of sending the answer (0, or the error that
// says the client is gone).
HANDLE Perform_ZrvOpen(const NpMessage* request, ZrvObject* connection, int* pluginIndex, DWORD* sent);
DWORD Perform_ZrvIoControl(const NpMessage* request, ZrvObject* connection, int pluginIndex, HANDLE handle);
DWORD Perform_ZrvStatus(const NpMessage* request, ZrvObject* connection, int pluginIndex, HANDLE handle);
void PostEvent(const NpMessage* request);
void ClosePluginHandle(int pluginIndex, HANDLE handle);

BOOL StartLegacyPipeThread();
DWORD LegacyPipeThread(void* unused);

// The port the TCP listener uses on this machine.
WORD RequestTcpPort();
// Whether a TCP client at this IPv4 address (host order) may connect.
bool TcpClientAllowed(DWORD address);
// Whether the peer of an accepted TCP socket at this address may be served as far as its owner
// goes: a peer on this host only when its socket's owner is root, the service's own user or an
// administrator (as on the pipe); a peer elsewhere has no owner to check.
bool TcpPeerOwnerAllowed(plat::SOCKET s, DWORD address);
// The idle time-out of TCP connections, in seconds.
DWORD TcpIdleTimeoutSeconds();
