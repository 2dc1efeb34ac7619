// Smart-card readers: which single reader holds a card. Hashing for thumbprints and the PIN check.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

// Establishes a user context and searches it. 0 with *reader the one reader that holds a card, or
// empty when none does; -1 when two or more hold one; another PC/SC code when the service fails.
// *reader must be empty on entry.
LONG FindCardReader(std::string* reader, std::string* err);

// The search inside an established context; the same results.
LONG FindReaderWithCard(SCARDCONTEXT context, std::string* reader, std::string* err);

// Empties *readers, then lists every reader in the service's order; 0 or the PC/SC code.
LONG ListCardReaders(SCARDCONTEXT context, std::vector<std::string>* readers, std::string* err);

// 0 with the reader's card state, trying the shared, direct and exclusive connects in turn, or the
// PC/SC code of the step that failed. A failed connect's text stays in err when a later mode succeeds.
LONG IsCardInReader(SCARDCONTEXT context, const char* reader, DWORD* state, std::string* err);

// A hash object of the provider's first hash algorithm that has absorbed the data, or 0 with err set;
// the caller destroys it (CryptDestroyHash).
HCRYPTHASH CreateHash(HCRYPTPROV provider, const BYTE* data, DWORD length, std::string* err);
