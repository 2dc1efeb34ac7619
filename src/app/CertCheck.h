// The certificate conditions of the readiness checks: a freight-system signing certificate usable for
// signing, the CA's current chain, and the user's certificates whose keys end soon or have ended, with
// the removal of those that ended. Texts are code page 1251.
#pragma once

#include <string>

#include "common/TarvoInfo.h"
#include "pki/Class_verify.h"
#include "platform/win32.h"

// The extended key usage of the freight system's signing certificates.
inline constexpr char kTarvoSignUsage[] = "1.2.643.3.37.2.1.1.1";

// The first freight-system certificate of the user's "My" store, in store order, with a valid chain and
// a private key bound to it; the caller frees it. NULL with *err naming the furthest stage reached.
PCCERT_CONTEXT IsCertTarvoExists(IssuerCheck issuer, std::string* err);

enum class TDeleteExpiredStep { Done = 0, NoStore = 1, DuplicateFailed = 2, DeleteFailed = 3 };

// Removes from "My" every freight-system certificate of a known issuer whose key has ended
// (PrivateKeyEnd). As int, the step; *err holds the last failure's text.
int DeleteExpireTarvoCerts(std::string* err);

enum class TChainStep { Actual = 0, NotFound = 1, NotActual = 2 };

// Whether the newest root "УЦ АО "КАВРА"" of "Root" and the newest issuing CA "УЦ1 АО "КАВРА"" of "CA" are
// installed and within their key periods. As int, the step, with *err set when it is not 0.
int IsCAChainActual(std::string* err);

enum class TExpireListStep { Done = 0, NoStore = 1 };

// The lines of the key-expiry warning for the user's freight-system certificates (every user's when user
// is NULL): "  • CN (ID), title: key end" into *expired for ended keys, else into *expiring. Of one
// user's certificates only the newest is spoken for, whatever the store order. The issuer classes of the
// listed certificates are ORed into *classes. As int, the step; on 1 *expiring holds the store's error.
int GetExpireTarvoCerts(const _TARVO_INFO* user, int* classes, std::string* expiring, std::string* expired);
