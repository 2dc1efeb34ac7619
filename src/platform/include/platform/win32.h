// Everything the layer provides, for code above it.
#pragma once
#include "platform/advapi.h"
#include "platform/com.h"
#include "platform/crypt.h"
#include "platform/crypt32.h"
#include "platform/inet.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "platform/scard.h"
#include "platform/shell.h"
#include "platform/user.h"
#include "platform/version.h"
