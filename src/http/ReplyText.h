// What a reply's body says as text.
#pragma once

#include <string>

#include "http/AllHTTP.h"

// The client's last reply body as an error text shows it: up to its first NUL, "" without a body.
std::string ReplyText(TAllHTTP* client);
