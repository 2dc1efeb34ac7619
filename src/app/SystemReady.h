// The login's check that the workstation can run the freight system's authorisation module.
#pragma once

#include <string>

#include "app/Workflow.h"

// Checks that the workstation can log in: the CA server answers at host, WinDir is known, the
// authorisation module is in place and its compression library is one the module can use (replaced
// from the CA's copy when not). False with *err set. The CA is reached through a client from clients;
// without them, through the installation's CA client (CreateCaClient).
bool CheckSystemReady(const TClientFactory& clients, std::string host, std::string* err);
bool CheckSystemReady(std::string host, std::string* err);
