// Inside the console API: the handle record and its table of live handles, the session
// operations under the exports, and the connect calls over a transport factory of the caller's
// (the exports use CreateTransport; tests join a session to a board of their own).
#pragma once
#include "KpxConsole.h"
#include "kpxproto.h"

struct KpxConsoleRecord {
  ConsoleSession* session;
  DWORD last_error;
};

namespace kpxconsole {

inline constexpr const char* kLoginPrompt = "login   : ";
// Longest command line and init string of the settings commands.
inline constexpr std::size_t kMaxCommandLine = 511;
inline constexpr std::size_t kMaxInitString = 255;
// Bytes of a reply text with its NUL.
inline constexpr std::size_t kReplyTextSize = 1000;

// The record of a live handle, or NULL: the handle is looked up, never dereferenced first.
KpxConsoleRecord* LiveHandle(KpxConsoleHandle handle);

DWORD Connect(KpxConsoleHandle* out, const TransportFactory& make_transport, int transport_type,
              const char* dial_string, const char* connect_text, const char* user, const char* password);
DWORD WaitForConnection(KpxConsoleHandle* out, const TransportFactory& make_transport, int transport_type,
                        const char* connect_text, const char* user, const char* password, HANDLE connected_event);

// Waits for the login prompt, sends the user name and password and waits for the acceptance.
// FALSE with 0xB008 (no prompt), 0xB005, 0xB006, 0xB00D (refused) or 0xB007 (names too long).
BOOL ConsoleLogin(ConsoleSession& session, const char* user, const char* password);
// TRUE when a type-13 text equal to `expected` came; FALSE on a busy text or a failed wait.
BOOL WaitForPrompt(ConsoleSession& session, const char* expected);
// One command exchange: the line goes out as a type-19 message and, when text and status are
// given, the type-13 reply's status and text (kReplyTextSize bytes) are read. TRUE when the
// status is 0; a non-zero status fails with 0xB004. *status stays 1 when no reply was read.
BOOL ConsoleCommand(ConsoleSession& session, const char* line, char* text, WORD* status);
// A type-19 message carrying the bare line; FALSE when it does not fit.
BOOL BuildCommand(ConsoleMessage* message, const char* line);

}  // namespace kpxconsole
