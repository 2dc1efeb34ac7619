// The CA's PKI host from the CSP's time-stamp policy, and URLs taken apart.
#pragma once
#include <string>

// The CSP's default time-stamp URL from the policy (HKLM, then HKCU): 0, or 1 with *err set.
int GetDefaultTSPURL(std::string* url, std::string* err);

// The CA's PKI host derived from the time-stamp URL: 0, 1 (no policy) or 3 (no usable host), with
// *err set on failure and *host untouched.
int GetPKIurl(std::string* host, std::string* err);

// "scheme://host/path" into host and path; false when "//" or the "/" after the host is missing.
bool SplitUrl(const std::string& url, std::string* host, std::string* path);
