// ZIP archives from the CA server (the paper documents, the software installer) unpacked into a folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// ExtractArhive for only the files of names (plain names at the archive's top, compared as Windows
// compares names, written under the spelling given here), each of at most maxBytes. Every other entry
// is left alone: not written, and not checked beyond what finding the names takes, so nothing else in
// destFolder is made or replaced. A name the archive lacks is no failure; of several entries under one
// name, the first is taken. An asked-for entry larger than maxBytes refuses the archive before anything
// is written.
bool ExtractNamedFiles(const char* zipFile, const char* destFolder, const std::vector<std::string>& names,
                       std::uint64_t maxBytes, std::string* err);
