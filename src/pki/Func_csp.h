// Token discovery and PINs: the serial and type of the inserted token, key types of a container, PIN
// hand-over, check and change.
#pragma once

#include <string>

#include "platform/win32.h"

// Takes the third component from the end of a unique container name apart: serial = its last
// "_"-separated piece, type = the others joined by "_". 0 on success; 1 fewer than four components;
// 2 no "_" in that component or an empty serial. Both outputs are emptied first.
int ParseUniqueContainerName(const char* uniqueName, std::string* serial, std::string* type);
