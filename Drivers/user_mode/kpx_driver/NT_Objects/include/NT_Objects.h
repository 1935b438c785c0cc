// The driver library's operating-system wrappers and exceptions.
#pragma once
#include "Exception.h"
#include "ModuleHolder.h"
#include "NT_EVENT.h"
#include "NT_EvtLog.h"
#include "NT_FILE.h"
#include "NT_MFILE.h"
#include "NT_MUTAN.h"
#include "NT_OBJ.h"
#include "NT_OVLAP.h"
#include "NT_Reg.h"
#include "NT_SEC.h"
#include "NT_THRED.h"
