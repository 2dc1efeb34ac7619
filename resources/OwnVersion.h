// The program's own version information (VS_VERSIONINFO), the same bytes as its executable's section.
#pragma once
#include "platform/types.h"

#include <span>

std::span<const BYTE> OwnVersionBlock();
