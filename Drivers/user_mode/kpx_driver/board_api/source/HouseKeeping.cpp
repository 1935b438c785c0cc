// The housekeeping thread of an initialised process: it serves the misc queue for the whole
// system while it holds "KPX_HOUSE_MUTANT". Until it is built, attach starts nothing here and
// the set-up request (8193) that the first process queues waits in the misc queue for it.
#include "LifeCycle.h"

BOOL StartHouseKeeping() { return TRUE; }

void StopHouseKeeping() {}
