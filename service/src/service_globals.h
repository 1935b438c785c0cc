// What the service's parts share: its event source and the event-log helpers.
#pragma once
#include "plat/eventlog.h"
#include "plat/sync.h"
#include "plat/types.h"
#include "zrv/common.h"

extern "C" HANDLE ghZrvEventSource;

// Starts one of the service's own threads with the service security attributes and closes its
// handle (nobody waits for these threads); a failure writes `failure_event`. Whether it started.
bool start_service_thread(plat::LPTHREAD_START_ROUTINE routine, DWORD failure_event);
