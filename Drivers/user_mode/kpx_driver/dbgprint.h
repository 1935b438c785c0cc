// One-line diagnostics of the driver library, handed to the "Veltro Debug" viewer window when one
// is running. Callers put their own line ends into the format.
#pragma once

void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
