#include "request_server.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "msglib/servers.h"
#include "plat/clock.h"
#include "plat/io.h"
#include "plat/machine.h"
#include "plat/net.h"
#include "plat/pipes.h"
#include "plat/registry.h"
#include "plat/security.h"
#include "plat/sync.h"
#include "plugin_host.h"
#include "VltZrvSr.h"  // the ids of the service's message table
#include "service_globals.h"

using namespace plat;

namespace {

constexpr DWORD kReplyBufferSize = 512;
// How long the legacy responder waits for a connected client's request, and for it to read the
// answer.
constexpr DWORD kLegacyRequestMs = 3000;
// Sent for 1002/1003 before any 1004 chose a plug-in on the connection.
constexpr DWORD kNoPluginChosen = ERROR_INVALID_HANDLE;

struct ReplyFrees {
  void operator()(void* p) const { std::free(p); }
};

// Runs one of the plug-in's data requests and sends its output as a data reply. A plug-in that
// asks for a larger buffer (234 with a length above what it had) gets one and a second call; a
// 234 that asks for no more than it had is its final answer.
template <class Call>
DWORD perform_data_request(ZrvObject* connection, Call call) {
  BYTE buffer[kReplyBufferSize];
  DWORD out_length = 0;
  DWORD result = call(buffer, kReplyBufferSize, &out_length);
  void* out = buffer;
  DWORD size = kReplyBufferSize;
  std::unique_ptr<BYTE[]> large;
  if (result == ERROR_MORE_DATA && out_length > kReplyBufferSize) {
    large.reset(new (std::nothrow) BYTE[out_length]);
    if (!large) return connection->SendStatus(ERROR_OUTOFMEMORY, 0, 0);
    out = large.get();
    size = out_length;
    out_length = 0;
    result = call(out, size, &out_length);
  }
  return connection->SendMessage(out, out_length < size ? out_length : size, result, 0, 0);
}

bool is_loopback(DWORD address) { return (address >> 24) == 127; }

// The peer's IPv4 address (host order) of a TCP connection.
bool peer_address(ZrvObject* connection, DWORD* address) {
  sockaddr_in peer{};
  int length = sizeof peer;
  if (getpeername(reinterpret_cast<SOCKET>(connection->handle), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    return false;
  *address = ntohl(peer.sin_addr.s_addr);
  return true;
}

void close_connection(ZrvObject* connection) {
  connection->Close();
  delete connection;
}

// Answers the connection's requests until it ends. `plugin` and `handle` are the plug-in the
// connection chose; `request` holds the payload being served. A reply that cannot be sent ends
// it too: the client is gone, and the requests it left queued are not run.
void serve_requests(ZrvObject* connection, bool may_post_events, int& plugin, HANDLE& handle, NpMessage& request) {
  DWORD sent = ERROR_SUCCESS;
  while (sent == ERROR_SUCCESS && connection->RecvMessage(&request) == ERROR_SUCCESS) {
    switch (request.code) {
      case ZRV_REQUEST_DRIVER_TYPES:
        sent = connection->SendStatus(ServiceDriverTypes.load(), 0, 0);
        break;
      case ZRV_REQUEST_POST_EVENT:
        if (may_post_events) PostEvent(&request);
        break;
      case ZRV_REQUEST_IO_CONTROL:
        if (plugin < 0) sent = connection->SendStatus(kNoPluginChosen, 0, 0);
        else sent = Perform_ZrvIoControl(&request, connection, plugin, handle);
        break;
      case ZRV_REQUEST_STATUS:
        if (plugin < 0) sent = connection->SendStatus(kNoPluginChosen, 0, 0);
        else sent = Perform_ZrvStatus(&request, connection, plugin, handle);
        break;
      case ZRV_REQUEST_OPEN:
        // A further open replaces the connection's plug-in: its old handle is closed first.
        ClosePluginHandle(plugin, handle);
        handle = nullptr;
        handle = Perform_ZrvOpen(&request, connection, &plugin, &sent);
        break;
      default:
        sent = connection->SendStatus(ZRV_STATUS_UNKNOWN_REQUEST, 0, 0);
    }
    std::free(request.payload);
    request.payload = nullptr;
  }
}

void run_listener(DWORD (*server)(), DWORD ended_event) {
  for (int run = 0; run < LISTENER_RUNS; ++run) {
    if (run > 0) Sleep(LISTENER_RESTART_PAUSE_MS);  // a fault that ends it at once cannot use up every run at once
    server();
    LogEvent(ghZrvEventSource, ended_event);
  }
}

}  // namespace

WORD RequestTcpPort() {
  DWORD port = settings::get_dword(machine::local_root(), TCP_PORT_OVERRIDE_SETTING, REQUEST_TCP_PORT);
  return port > 0 && port <= 0xFFFF ? static_cast<WORD>(port) : REQUEST_TCP_PORT;
}

bool TcpClientAllowed(DWORD address) {
  LONG error = 0;
  auto allowed = registry::read_multi_sz(machine::local_root(), SERVICE_CONFIG_KEY, TCP_ALLOWED_CLIENTS_VALUE, &error);
  if (!allowed) return error == ERROR_FILE_NOT_FOUND && is_loopback(address);  // a list that cannot be read admits nobody
  for (const auto& entry : *allowed) {
    in_addr parsed{};
    if (inet_pton(AF_INET, entry.c_str(), &parsed) == 1 && ntohl(parsed.s_addr) == address) return true;
  }
  return false;
}

bool TcpPeerOwnerAllowed(SOCKET s, DWORD address) {
  uid_t owner = 0;
  switch (net::tcp_peer_owner(s, &owner)) {
    case net::PeerOwner::owned:
      return owner == geteuid() || security::user_is_admin(settings::admin_group(machine::local_root()), owner);
    case net::PeerOwner::no_owner:
      return false;
    case net::PeerOwner::not_on_this_host:
    case net::PeerOwner::lookup_failed:
      // A loopback peer is on this host: one whose owner cannot be found is refused.
      return !is_loopback(address);
  }
  return false;
}

DWORD TcpIdleTimeoutSeconds() {
  auto seconds = registry::read_dword(machine::local_root(), SERVICE_CONFIG_KEY, TCP_IDLE_TIMEOUT_VALUE);
  return seconds && *seconds > 0 ? *seconds : TCP_IDLE_TIMEOUT_DEFAULT;
}

BOOL StartRequestListeners() {
  if (!start_service_thread(PipeListenerThread, EVENT_NO_PIPE_THREAD)) return FALSE;
  start_service_thread(TcpListenerThread, EVENT_NO_TCP_THREAD);  // the service runs on without it
  return TRUE;
}

DWORD PipeListenerThread(void*) {
  run_listener([] { return NpServer(REQUEST_PIPE_NAME, ProcessMessage, 1); }, EVENT_PIPE_THREAD_ENDED);
  return 0;
}

DWORD TcpListenerThread(void*) {
  run_listener([] { return SockServer(RequestTcpPort(), ProcessMessage, 1); }, EVENT_TCP_THREAD_ENDED);
  return 0;
}

DWORD ProcessMessage(void* parameter) {
  auto* connection = static_cast<ZrvObject*>(parameter);
  // A 1001 reaches event plug-ins, which may act on the machine (shut it down): only from the
  // pipe, whose access is limited to administrators, or from this host.
  bool may_post_events = true;
  if (connection->kind == ZRV_KIND_SOCKET) {
    DWORD address = 0;
    auto socket = reinterpret_cast<SOCKET>(connection->handle);
    if (!peer_address(connection, &address) || !TcpClientAllowed(address) || !TcpPeerOwnerAllowed(socket, address)) {
      close_connection(connection);
      return 0;
    }
    may_post_events = is_loopback(address);
    // A client silent for longer than this is closed: a receive (or a send nobody reads) that
    // runs out of the time-out ends the loop.
    DWORD idle = TcpIdleTimeoutSeconds();
    DWORD limit = idle > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu - 1 : idle * 1000;
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  }
  // Closed on every way out, also when the thread is ended inside a plug-in call.
  struct Session {
    ZrvObject* connection;
    int plugin = -1;
    HANDLE handle = nullptr;
    NpMessage request;
    ~Session() noexcept(false) {  // lets a thread's end out of ZrvCloseHandle
      std::free(request.payload);
      close_connection(connection);
      ClosePluginHandle(plugin, handle);
    }
  } session{connection, -1, nullptr, {}};
  threads::guarded([&] { serve_requests(session.connection, may_post_events, session.plugin, session.handle, session.request); },
                   [&] {
                     LogEvent(ghZrvEventSource, EVENT_REQUEST_EXCEPTION);
                     connection->SendStatus(ZRV_STATUS_EXCEPTION, 0, 0);
                     // The reply must reach the client before the instance is disconnected.
                     if (connection->kind == ZRV_KIND_PIPE) FlushFileBuffers(connection->handle);
                   });
  return 0;
}

HANDLE Perform_ZrvOpen(const NpMessage* request, ZrvObject* connection, int* pluginIndex, DWORD* sent) {
  int found = FindHardwareDll(request->argument);
  if (found < 0) {
    *pluginIndex = -1;
    *sent = connection->SendStatus(ZRV_STATUS_NO_PLUGIN, 0, 0);
    return nullptr;
  }
  *pluginIndex = found;
  return threads::guarded(
      [&]() -> HANDLE {
        HANDLE handle = HardwareDllAt(found)->ZrvOpen();
        *sent = connection->SendStatus(handle ? ZRV_STATUS_SUCCESS : ZRV_STATUS_NO_HANDLE, 0, 0);
        if (*sent != ERROR_SUCCESS) {
          // The client will not use the handle: give it back now.
          ClosePluginHandle(found, handle);
          return nullptr;
        }
        return handle;
      },
      [&]() -> HANDLE {
        LogEvent(ghZrvEventSource, EVENT_OPEN_EXCEPTION);
        *sent = connection->SendStatus(ZRV_STATUS_OPEN_EXCEPTION, 0, 0);
        return nullptr;
      });
}

DWORD Perform_ZrvIoControl(const NpMessage* request, ZrvObject* connection, int pluginIndex, HANDLE handle) {
  CHardwareDll* dll = HardwareDllAt(pluginIndex);
  return threads::guarded(
      [&] {
        return perform_data_request(connection, [&](void* out, DWORD size, DWORD* out_length) {
          return dll->ZrvIoControl(handle, request->argument, request->payload, request->length, out, size, out_length);
        });
      },
      [&] {
        LogEvent(ghZrvEventSource, EVENT_IOCONTROL_EXCEPTION);
        return connection->SendStatus(ZRV_STATUS_EXCEPTION, 0, 0);
      });
}

DWORD Perform_ZrvStatus(const NpMessage* request, ZrvObject* connection, int pluginIndex, HANDLE handle) {
  CHardwareDll* dll = HardwareDllAt(pluginIndex);
  return threads::guarded(
      [&] {
        return perform_data_request(connection, [&](void* out, DWORD size, DWORD* out_length) {
          return dll->ZrvStatus(handle, request->argument, out, size, out_length);
        });
      },
      [&] {
        LogEvent(ghZrvEventSource, EVENT_STATUS_EXCEPTION);
        return connection->SendStatus(ZRV_STATUS_EXCEPTION, 0, 0);
      });
}

void PostEvent(const NpMessage* request) {
  int target = FindEventDll(request->argument & 0xFFFF);
  if (target < 0) return;
  EventDllAt(target)->EvtProcessEvent(request->argument >> 16, request->payload, request->length);
}

void ClosePluginHandle(int pluginIndex, HANDLE handle) {
  // Plug-ins are not promised a NULL handle.
  if (pluginIndex < 0 || handle == nullptr) return;
  threads::guarded([&] { HardwareDllAt(pluginIndex)->ZrvCloseHandle(handle); },
                   [&] { LogEvent(ghZrvEventSource, EVENT_REQUEST_EXCEPTION); });
}

BOOL StartLegacyPipeThread() { return start_service_thread(LegacyPipeThread, EVENT_NO_LEGACY_PIPE_THREAD); }

DWORD LegacyPipeThread(void*) {
  constexpr DWORD kRecordSize = LEGACY_REQUEST_SIZE;
  for (;;) {
    // The request pipe's kind of instance, with the security attributes built once per process;
    // overlapped, so that the wait for the request is bounded.
    HANDLE pipe = NpCreatePipe(LEGACY_PIPE_NAME, FILE_FLAG_OVERLAPPED);
    if (pipe == INVALID_HANDLE_VALUE) return 0;
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      CloseHandle(pipe);
      continue;
    }
    DWORD record[kRecordSize / sizeof(DWORD)] = {};  // zeroed for each request: a short one compares no stale bytes
    DWORD read = 0;
    // One client is served at a time: one that connects and stays silent is dropped, so the
    // next clients get their answers.
    if (!io::read_within(pipe, record, kRecordSize, &read, kLegacyRequestMs) || read == 0) {
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
      continue;
    }
    if (record[0] == LEGACY_REQUEST_DRIVER_TYPE) {
      record[0] = ServiceDriverTypes.load();
      record[1] = 0;
    } else {
      record[1] = 1;
    }
    DWORD written = 0;
    WriteFile(pipe, record, read, &written, nullptr);
    // The answer must be read before the disconnect drops it; a client that never reads it is
    // dropped after the same bound, so it cannot hold up the others either.
    io::flush_within(pipe, kLegacyRequestMs);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }
}
