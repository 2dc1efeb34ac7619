// An OpenSSL key as the token keeps it: its PKCS#8 private half (a secret) and its public key's DER.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "token/token.h"

inline void KeyDers(EVP_PKEY* key, platform::token::SecretBytes* privateDer, std::vector<unsigned char>* publicDer) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    unsigned char* der = nullptr;
    int size = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    privateDer->bytes.assign(der, der + size);
    OPENSSL_clear_free(der, static_cast<std::size_t>(size));
    PKCS8_PRIV_KEY_INFO_free(p8);
    der = nullptr;
    size = i2d_PUBKEY(key, &der);
    publicDer->assign(der, der + size);
    OPENSSL_free(der);
}
