// The emulator's control pages as the test-side client calls them, shared by the client's files.
#pragma once

#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

#include "support/ca_server.h"

namespace ulko::test::ca_control {

// %XX (marker '%') or \XX escapes decoded; plusIsBlank for form values.
std::string PercentDecode(const std::string& s, char marker, bool plusIsBlank);
std::string HexDecode(const std::string& hex);
// The control pages' "name=value" lines.
std::vector<std::pair<std::string, std::string>> NameValueLines(const std::string& body);
// Posts a control the test relies on and returns its answer; a refusal aborts the test, which has lost its
// premise.
std::string Control(int port, const std::string& path, const httplib::Params& params);
// The answer of "/_control/issue_test".
TestCertificate ParseTestCertificate(const std::string& body);

}  // namespace ulko::test::ca_control
