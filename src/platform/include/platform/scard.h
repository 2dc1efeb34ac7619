// The smart-card area: every SCard* name of winscard that the system's code calls. Each token slot is a
// reader; a card is present while its token is inserted.
#pragma once
#include "platform/types.h"

using SCARDCONTEXT = ULONG_PTR;
using PSCARDCONTEXT = SCARDCONTEXT*;
using LPSCARDCONTEXT = SCARDCONTEXT*;
using SCARDHANDLE = ULONG_PTR;
using PSCARDHANDLE = SCARDHANDLE*;
using LPSCARDHANDLE = SCARDHANDLE*;

// Scope values for SCardEstablishContext's scope argument.
#define SCARD_SCOPE_USER 0
#define SCARD_SCOPE_TERMINAL 1
#define SCARD_SCOPE_SYSTEM 2

// Share modes for SCardConnectA's shareMode argument.
#define SCARD_SHARE_EXCLUSIVE 1
#define SCARD_SHARE_SHARED 2
#define SCARD_SHARE_DIRECT 3

// Protocol bits. T0 and T1 are separate bits so that preferredProtocols of SCardConnectA can take
// an OR of them.
#define SCARD_PROTOCOL_UNDEFINED 0x00000000
#define SCARD_PROTOCOL_T0 0x00000001
#define SCARD_PROTOCOL_T1 0x00000002
#define SCARD_PROTOCOL_RAW 0x00010000
// T=0 or T=1: 0x1 | 0x2 gives 0x3.
#define SCARD_PROTOCOL_Tx (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)

// Dispositions for SCardDisconnect: what becomes of the card when its handle is let go.
#define SCARD_LEAVE_CARD 0
#define SCARD_RESET_CARD 1
#define SCARD_UNPOWER_CARD 2
#define SCARD_EJECT_CARD 3

// Card states that SCardStatusA reports.
#define SCARD_UNKNOWN 0
// These states run from 0 to 6, and each is a whole value, not a bit: 3 and 5 share bits with 1, 2
// and 4. Compare a reported state with ==, not with &.
#define SCARD_ABSENT 1
#define SCARD_PRESENT 2
#define SCARD_SWALLOWED 3
#define SCARD_POWERED 4
#define SCARD_NEGOTIABLE 5
#define SCARD_SPECIFIC 6

// -1 cast to the 32-bit DWORD gives 0xFFFFFFFF, the largest length, which is the value a length
// argument is compared against.
#define SCARD_AUTOALLOCATE (static_cast<DWORD>(-1))

// Success is 0L. Every code below has its top bit set, so it is negative as a LONG.
#define SCARD_S_SUCCESS 0L
// Each code is written as an unsigned literal and then cast, because 0x80100001 does not fit a
// signed 32-bit LONG. The cast keeps the same bits and gives a negative value.
#define SCARD_F_INTERNAL_ERROR (static_cast<LONG>(0x80100001u))
#define SCARD_E_CANCELLED (static_cast<LONG>(0x80100002u))
#define SCARD_E_INVALID_HANDLE (static_cast<LONG>(0x80100003u))
#define SCARD_E_INVALID_PARAMETER (static_cast<LONG>(0x80100004u))
#define SCARD_E_INVALID_TARGET (static_cast<LONG>(0x80100005u))
#define SCARD_E_NO_MEMORY (static_cast<LONG>(0x80100006u))
#define SCARD_E_INSUFFICIENT_BUFFER (static_cast<LONG>(0x80100008u))
#define SCARD_E_UNKNOWN_READER (static_cast<LONG>(0x80100009u))
#define SCARD_E_TIMEOUT (static_cast<LONG>(0x8010000Au))
#define SCARD_E_SHARING_VIOLATION (static_cast<LONG>(0x8010000Bu))
#define SCARD_E_NO_SMARTCARD (static_cast<LONG>(0x8010000Cu))
#define SCARD_E_UNKNOWN_CARD (static_cast<LONG>(0x8010000Du))
#define SCARD_E_PROTO_MISMATCH (static_cast<LONG>(0x8010000Fu))
#define SCARD_E_NOT_READY (static_cast<LONG>(0x80100010u))
#define SCARD_E_INVALID_VALUE (static_cast<LONG>(0x80100011u))
#define SCARD_E_READER_UNAVAILABLE (static_cast<LONG>(0x80100017u))
#define SCARD_E_NO_SERVICE (static_cast<LONG>(0x8010001Du))
#define SCARD_E_SERVICE_STOPPED (static_cast<LONG>(0x8010001Eu))
#define SCARD_E_FILE_NOT_FOUND (static_cast<LONG>(0x80100024u))
#define SCARD_E_INVALID_CHV (static_cast<LONG>(0x8010002Au))
#define SCARD_E_NO_READERS_AVAILABLE (static_cast<LONG>(0x8010002Eu))
#define SCARD_E_WRITE_TOO_MANY (static_cast<LONG>(0x80100028u))
#define SCARD_E_NO_KEY_CONTAINER (static_cast<LONG>(0x80100030u))
#define SCARD_W_UNSUPPORTED_CARD (static_cast<LONG>(0x80100065u))
#define SCARD_W_UNRESPONSIVE_CARD (static_cast<LONG>(0x80100066u))
#define SCARD_W_UNPOWERED_CARD (static_cast<LONG>(0x80100067u))
#define SCARD_W_RESET_CARD (static_cast<LONG>(0x80100068u))
#define SCARD_W_REMOVED_CARD (static_cast<LONG>(0x80100069u))
#define SCARD_W_WRONG_CHV (static_cast<LONG>(0x8010006Bu))
#define SCARD_W_CHV_BLOCKED (static_cast<LONG>(0x8010006Cu))
#define SCARD_W_CANCELLED_BY_USER (static_cast<LONG>(0x8010006Eu))

// The context comes back as an integer handle (ULONG_PTR) through context. The calls below take
// it, and SCardReleaseContext ends it.
LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);
LONG WINAPI SCardReleaseContext(SCARDCONTEXT context);
LONG WINAPI SCardIsValidContext(SCARDCONTEXT context);
// Readers as a multi-string; size in characters. SCARD_AUTOALLOCATE: readers is an LPSTR* that receives
// a block for SCardFreeMemory.
LONG WINAPI SCardListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readersLength);
// Frees a block that SCardListReadersA returned under SCARD_AUTOALLOCATE, under the same context.
LONG WINAPI SCardFreeMemory(SCARDCONTEXT context, LPCVOID memory);
// The card handle comes back through card and the protocol in use through activeProtocol.
// SCardDisconnect ends the handle, with one of the dispositions above.
LONG WINAPI SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                          LPSCARDHANDLE card, LPDWORD activeProtocol);
LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition);
// state receives one of the card states above, and protocol receives one of the protocol values.
LONG WINAPI SCardStatusA(SCARDHANDLE card, LPSTR readerNames, LPDWORD readerLength, LPDWORD state,
                         LPDWORD protocol, LPBYTE atr, LPDWORD atrLength);
