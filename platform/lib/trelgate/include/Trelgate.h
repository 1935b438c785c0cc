// The modem library: which modem of the network a console connection may use.
//
// The machine's modems are the platform setting "Modems" (REG_MULTI_SZ under
// "SYSTEM\CurrentControlSet\Control\Platform" of the local machine): one entry per modem,
// "MACHINE:MODEM", the machine that runs its modem server and the modem's name there, in the
// order they are to be tried. A modem is available when its machine's modem server
// ("\\MACHINE\pipe\ModemServer") has a pipe instance free to take a client.
#pragma once

extern "C" {
// Copies the first available modem's entry ("MACHINE:MODEM", NUL-terminated) into `buffer`,
// which holds `size` characters and the NUL, and returns non-zero; 0 when none is available
// (no setting, no entry that fits, no server with a free instance). Never waits for a server.
int GetFirstAvailableModem(char* buffer, int size);
}
