// The workstation's IPv4 address and the MAC address of the adapter that carries it.
#pragma once

#include "common/VclTypes.h"

// The dotted IPv4 address of the host name's last listed address (at most the fourth), or "IP not defined".
void GetLocalIP(AnsiString* out);

// "XX-XX-XX-XX-XX-XX" of the adapter that has GetLocalIP's address; false with "" when none has it.
// The first answer found is kept for the life of the process.
bool GetMAC(AnsiString* out);
