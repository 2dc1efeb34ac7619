// The CA's XML recordset replies: a body checked to be XML and opened as a recordset.
#pragma once

#include <string>

#include "platform/win32.h"

// The recordset object: its IDispatch, with one reference that the caller releases.
using Recordset = IDispatch;

// The whole conversion of a reply body (length bytes, as received); NULL with err set. A body that is
// not XML gives its own first 1024 characters as err.
Recordset* RecordsetFromXMLEx(const char* data, int length, std::string* err);
Recordset* RecordsetFromXML(std::string xml, std::string* err);
// 0 when the bytes parse as an XML document (the encoding its declaration names, else UTF-8); 1 or 2
// with err set otherwise. Only the length and the first characters of a failed text reach the debug log.
int CheckXML(const char* xml, int length, std::string* err);
int CheckXML(const char* xml, std::string* err);
// "ADODB.Recordset" opened on the stream.
Recordset* OpenRS(IUnknown* stream, std::string* err);
