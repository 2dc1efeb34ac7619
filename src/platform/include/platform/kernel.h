// The kernel area: every Win32 name of kernel32 that the system's code calls.
#pragma once
#include "platform/types.h"
#include "platform/kernel/codepage.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/error.h"
#include "platform/kernel/file.h"
#include "platform/kernel/memory.h"
#include "platform/kernel/message.h"
#include "platform/kernel/module.h"
#include "platform/kernel/process.h"
#include "platform/kernel/settings.h"
#include "platform/kernel/system.h"
#include "platform/kernel/time.h"
