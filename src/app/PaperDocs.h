// The paper documents the CA sends with an issued certificate: unpacked from docs.zip and printed on
// the printer the user chooses, until the user confirms that every sheet came out.
#pragma once

#include <string>

#include "app/Workflow.h"
#include "common/TarvoInfo.h"
#include "http/AllHTTP.h"

// What PrintDocsFromZip ended with.
enum class TPaperDocsResult {
    Printed = 0,        // printed and confirmed by the user
    NoWinVersion = 1,   // the OS version was not determined
    OldFilesKept = 8,   // an old document could not be deleted
    UserCancelled = 9,  // the user cancelled at the confirmation
    NotPrinted = 10,    // the archive could not be unpacked, or the printer choice was cancelled
};

// The printing itself: what PrintDocsFromZip does, with the user's confirmation and the notices put
// through prompts and the reports through events.
TWorkflowResult<TPaperDocsResult> PrintPaperDocs(const std::string& folder, const char* archiveName, TPrompts& prompts,
                                                 TEventSink& events);

// Unpacks the three forms from archiveName ("docs.zip") in folder (a Windows path) into the same folder,
// by name and each within docs.max_form_bytes, replacing the old documents (no other entry is written),
// lets the user choose the printer, and prints the application, the power of attorney and
// two copies of the certificate form, again as long as the user asks for it. client is connected to
// the CA and carries the event reports about loginInfo's user. Returns a TPaperDocsResult's value; all
// but Printed set *err.
int PrintDocsFromZip(TAllHTTP* client, _TARVO_INFO* loginInfo, std::string folder, const char* archiveName,
                     std::string* err);
