// The client for the CA's own pages (event reports, the ping, the login's downloads, the workflows):
// HTTPS to the CA host, unless the installation's CA serves plain HTTP only; and the CA's ping.
#pragma once

#include <string>

#include "http/AllHTTP.h"

// The setting that brings back plain HTTP for a CA without HTTPS; off by default.
inline constexpr const char* kPlainHttpSetting = "ca.plain_http";

// A new client of the workstation's type, owned by the caller: secure, so that the server's
// certificate is checked against the trusted roots, unless ca.plain_http is 1.
TAllHTTP* CreateCaClient();

// 0 when the server's ping page answers "PONG"; else non-zero with *err set. The first form asks
// over a client connected to server for the purpose (CreateCaClient); the second over client, which
// it connects to server.
int PingServer(std::string server, std::string* err);
int PingServer(TAllHTTP* client, std::string server, std::string* err);
