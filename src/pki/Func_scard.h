// Smart-card readers: which single reader holds a card. Hashing for thumbprints and the PIN check.
#pragma once

#include <string>
#include <vector>

#include "common/LocalFree.h"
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

// The hash of the data by the algorithm of the OID, through a hashed message of the default provider.
// 0 with *hash holding the value in a LocalAlloc'd block the caller frees; on failure *hash is left
// alone, err is set and the code tells the step: 1 length, 2 memory, 3 message, 4 update, 5 value.
int _hash(const char* hashOid, const ByteBlob* data, ByteBlob* hash, std::string* err);

// _hash with the OID of the algorithm (CALG_SHA1 for thumbprints).
int HashByAlgId(ALG_ID algorithm, const ByteBlob* data, ByteBlob* hash, std::string* err);
