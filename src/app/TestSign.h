// The installation's last two steps: the test signature that proves the installed certificate's key
// works, sent to the CA, and the token's factory PIN replaced by a random one printed for the user.
// Texts are code page 1251. No PIN reaches an event, a log line, a file or the CA.
#pragma once

#include <string>

#include "app/Workflow.h"
#include "common/TarvoInfo.h"
#include "http/AllHTTP.h"
#include "platform/ui/print.h"
#include "platform/win32.h"

// The text the test signature is made over.
std::string TestSignContent();

// Signs the test text attached with the certificate's key (pin handed to the key; NULL lets the
// provider ask), the key's usage period checked, a time stamp when addTimeStamp, and posts it to
// "SetCertTested.asp" with serial (the token's) as "TSN". The signature is kept in the user's
// application-data folder under the certificate's serial and sent again by a later installation, as
// long as it still verifies with this certificate over the test text. client is connected to the CA.
// 0 sent and accepted; 10 no certificate, signing failed, request failed or refused; 11 the signature
// could not be Base64-encoded; *err holds the text. events: the CA's event log; NULL reports to host
// for loginInfo.
int MakeTest(TAllHTTP* client, const char* serial, const char* host, _TARVO_INFO* loginInfo, const char* pin,
             PCCERT_CONTEXT certificate, bool addTimeStamp, std::string* err, TEventSink* events = nullptr);

// Replaces the token's factory PIN oldPin by a random one of ten digits 0-8: prints it on the PIN
// sheet (or shows it when the sheet is not printed), changes it on the certificate's token, posts
// "PinChanged.asp" with serial as "TSN", then has the user type the new PIN until it is right or the
// user gives up. 0 done (also when the user declined to type it); 11 no PIN could be made or the token
// refused the change (the old PIN stands); 100 the PIN was changed but the CA did not take the flag.
// prompts and events: NULL for the program's dialogs and the CA's event log at host for loginInfo.
int ReplaceFactoryPIN(TAllHTTP* client, const char* host, _TARVO_INFO* loginInfo, PCCERT_CONTEXT certificate,
                      const char* oldPin, const char* serial, std::string* err, TPrompts* prompts = nullptr,
                      TEventSink* events = nullptr);

// Shows the PIN, lets the user pick the printer and prints the confidential sheet with the token serial
// and the PIN, again for as long as the user asks. True when it was printed and the user confirmed it.
// prompts: NULL for the program's message boxes.
bool PrintPINSheet(const char* serial, const std::string& PIN, TPrompts* prompts = nullptr);

// Draws the text into the rectangle in the canvas's font, lines broken between words.
void DrawTextInRect(TCanvas* canvas, RECT rect, const std::string& text);

// Ten digits 0-8, each drawn uniformly from the cryptographic random source, into *pin. False when the
// source fails; *pin is then empty.
bool MakeRandomPIN(std::string* pin);
