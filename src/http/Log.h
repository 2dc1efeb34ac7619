// The event report: how the workstation tells the CA what is happening.
#pragma once

#include "http/AllHTTP.h"
#include "common/TarvoInfo.h"

// Sends one event to server over a client of its own; the outcome is not reported. The text must
// never hold a PIN or any other secret: it is stored by the CA.
void ReportEvent(const char* server, _TARVO_INFO* info, const char* text, const char* mac, const char* ip);

// Posts the report on a connected client: 0 sent and accepted (also when info is NULL: nothing is
// sent), 1 the text could not be encoded, 2 the request failed, 3 the server did not answer "OK".
int PostEventReport(TAllHTTP* client, _TARVO_INFO* info, const char* text, const char* mac, const char* ip);
