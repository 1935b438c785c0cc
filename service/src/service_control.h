// Start-up and service control of VltZrvSr.
#pragma once
#include "plat/types.h"

BOOL InitService();
void ServiceMain(DWORD argc, char** argv);
void ServiceCtrlHandler(DWORD control);
BOOL ReportServiceStatus(DWORD state, DWORD exitCode, DWORD checkPoint, DWORD waitHint);
void StopService(const char* text);
BOOL StartServiceThreads();
// The entry point's work: both modes; returns the program's exit code (0).
int ServiceEntry(const char* commandLine);
