// The client for the CA's own pages (event reports, the ping, the login's downloads, the workflows):
// HTTPS to the CA host, unless the installation's CA serves plain HTTP only.
#pragma once

#include "http/AllHTTP.h"

// The setting that brings back plain HTTP for a CA without HTTPS; off by default.
inline constexpr const char* kPlainHttpSetting = "ca.plain_http";

// A new client of the workstation's type, owned by the caller: secure, so that the server's
// certificate is checked against the trusted roots, unless ca.plain_http is 1.
TAllHTTP* CreateCaClient();
