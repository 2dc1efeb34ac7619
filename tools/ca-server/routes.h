// The emulator's pages on a listener: the control pages, the generated downloads and the CA's pages,
// each answered by a scripted reply first when a test gave one.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <memory>

#include "pages.h"
#include "script.h"
#include "tsa.h"

namespace caemu {

// tsa is made once the listener's address is known, before the listeners run; it may stay null.
using TsaHolder = std::unique_ptr<TimeStampService>;

// Every page of both listeners; tls says which one the request log names.
void Routes(httplib::Server& srv, Emulator& emu, CaPages& ca, const TsaHolder& tsa, bool tls);

// Whether the HTTPS listener asks for a client certificate: "off" (the default), "request" (asked for,
// none will do) or "require"; a certificate given must lead to the CA's root. A change holds for the
// connections made after it. ctx is null without an HTTPS listener.
void TlsControls(httplib::Server& srv, SSL_CTX* ctx);

// The subject common name (UTF-8) of the certificate the client authenticated the connection with,
// "none" without one.
void ClientCertificatePage(httplib::Server& srv);

}  // namespace caemu
