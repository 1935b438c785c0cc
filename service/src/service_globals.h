// What the service's parts share: its event source and the event-log helpers.
#pragma once
#include "plat/eventlog.h"
#include "plat/types.h"
#include "zrv/common.h"

extern "C" HANDLE ghZrvEventSource;
