// ZIP archives from the CA server (the paper documents, the software installer) unpacked into a folder.
#pragma once

#include <string>

#include "common/ProgressGauge.h"

// Unpacks every entry of zipFile into destFolder (made with its parents when missing), replacing files
// already there; true when every entry was extracted. An entry's name may only name a place inside
// destFolder, and the archive may not unpack to more than the setting zip.max_unpacked_bytes; such an
// archive is refused before anything is written. Each file is written to a temporary name and takes
// its own name only once its data is complete and its checksum holds, so a failure never leaves a
// partial file under an entry's name (entries extracted before it stay). bar, when given, is at 0
// before and after the call and grows by every block written; its maximum is the caller's. err holds
// the last failure text written; attribute and delete failures of an existing target are recorded
// there while the extraction goes on.
bool ExtractArhive(const char* zipFile, const char* destFolder, TProgressGauge* bar, std::string* err);
