// Token media: a token is a folder <root>/tokens/<serial>/ (owner only) with its metadata, PIN check
// block, retry counter and key containers. The area's header, for crypt, scard and the token tool.
#pragma once
#include "platform/crypt.h"
#include "platform/scard.h"
#include "kit/kit.h"

#include <string>
#include <string_view>
#include <vector>

#ifndef ERROR_FILE_CORRUPT
#define ERROR_FILE_CORRUPT 1392L
#endif

namespace platform::token {

// A model of key carrier. Reader names begin with the prefix; the factory PIN is an installation
// setting named by pinSetting.
struct Model {
    const char* id;            // "aks", as the token tool names it
    const char* name;          // "AKS Key"
    const char* readerPrefix;  // reader names are prefix + " " + slot number
    const char* typeTag;       // the token type in unique container names
    const char* pinSetting;
    unsigned char atr[11];
};

// The model by id or full name, without regard to case; nullptr when there is none.
const Model* FindModel(std::string_view idOrName);
const std::vector<Model>& Models();
std::string FactoryPin(const Model& model);

// What a token's metadata says about it (no PIN material).
struct TokenInfo {
    std::string serial;
    std::string model;
    std::string reader;
    bool inserted = false;
    DWORD insertions = 0;  // grows on every insertion: a card handle of an earlier one sees a removed card
    DWORD retriesLeft = 0;
    DWORD retriesMax = 0;
    DWORD containerLimit = 0;
};

// Bytes that are wiped when they go (derived keys, private keys), in pages left out of core dumps.
struct SecretBytes {
    std::vector<unsigned char, detail::SecretAllocator<unsigned char>> bytes;
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes();
    void Wipe();
};

// The key derived from a verified PIN: what a provider context keeps instead of the PIN itself. It
// opens the token's keys as long as the PIN is not changed.
struct PinKey {
    std::string serial;
    std::vector<unsigned char> salt;
    SecretBytes key;
};

// Every operation returns 0 or a Win32 / SCARD code:
//   ERROR_FILE_NOT_FOUND   no token of that serial
//   ERROR_FILE_CORRUPT     damaged metadata or container files
//   SCARD_E_NO_SMARTCARD   the token is not inserted (for operations that need the card)
//   SCARD_W_WRONG_CHV      wrong PIN (one try spent); SCARD_W_CHV_BLOCKED when no try is left
//   NTE_BAD_KEYSET         no container of that name; NTE_EXISTS when creating one that exists
//   NTE_NO_KEY             the container holds no key of that keyKind
// Operations lock the token's lock file, so processes can share the media.

std::string TokensDir();
std::string TokenDir(const std::string& serial);
// A serial is 1..32 characters of [0-9A-Za-z-].
bool ValidSerial(std::string_view serial);

struct MakeOptions {
    std::string pin;            // "" for the model's factory PIN
    DWORD retriesMax = 0;       // 0 for the installation setting
    DWORD containerLimit = 0;   // 0 for the installation setting
    bool inserted = true;
};
// Makes a token with the first free reader slot of its model; ERROR_ALREADY_EXISTS when the serial is
// taken, ERROR_INVALID_PARAMETER for a bad serial or an empty PIN.
DWORD MakeToken(const Model& model, const std::string& serial, const MakeOptions& options, TokenInfo* info);
DWORD DeleteToken(const std::string& serial);
DWORD SetInserted(const std::string& serial, bool inserted);
DWORD ReadToken(const std::string& serial, TokenInfo* info);
// Every readable token in reader-name order; damaged ones are left out and named in damaged.
std::vector<TokenInfo> ListTokens(std::vector<std::string>* damaged = nullptr);

// Checks the PIN by opening the token's check block. A right PIN restores the tries and gives the key;
// a wrong one spends a try.
DWORD VerifyPin(const std::string& serial, std::string_view pin, PinKey* key);
// Replaces the PIN: every container's keys are re-encrypted under the new one. The current PIN is
// checked (and a try spent) as in VerifyPin.
DWORD ChangePin(const std::string& serial, std::string_view currentPin, std::string_view newPin);
// The same with the key of a PIN verified earlier (no try is spent); the new PIN's key in changed.
DWORD ChangePinWithKey(const PinKey& current, std::string_view newPin, PinKey* changed);

// Identifies one state of a token's metadata: every write renames a new file into place, so an equal
// stamp means nothing changed (not inserted, removed or a PIN try) since the stamp was taken.
struct MetaStamp {
    unsigned long long inode = 0;
    long long size = -1;
    long long mtimeNs = 0;
    bool operator==(const MetaStamp&) const = default;
};
MetaStamp StampOf(const std::string& serial);

// Key containers. Names are the provider's container names (8-bit text, no backslash).
DWORD CreateContainer(const std::string& serial, const std::string& name);
DWORD DeleteContainer(const std::string& serial, const std::string& name);
DWORD ContainerExists(const std::string& serial, const std::string& name);
DWORD ListContainers(const std::string& serial, std::vector<std::string>* names);

// Keys of a container by key kind (AT_KEYEXCHANGE 1, AT_SIGNATURE 2): the private key DER encrypted
// under the PIN key, the public key and the certificate in the clear. As on a card, every write into a
// container needs the key of the PIN verified for it (SCARD_W_WRONG_CHV for one of another PIN). With
// KeySlot::MustBeEmpty a key already there is kept and NTE_EXISTS returned, decided under the token's lock.
enum class KeySlot { Replace, MustBeEmpty };
DWORD WriteKey(const PinKey& pin, const std::string& name, DWORD keyKind, const SecretBytes& privateDer,
               const std::vector<unsigned char>& publicDer, KeySlot slot = KeySlot::Replace);
DWORD ReadPrivateKey(const PinKey& pin, const std::string& name, DWORD keyKind, SecretBytes* privateDer);
DWORD ReadPublicKey(const std::string& serial, const std::string& name, DWORD keyKind,
                    std::vector<unsigned char>* publicDer);
DWORD WriteCertificate(const PinKey& pin, const std::string& name, DWORD keyKind,
                       const std::vector<unsigned char>& der);
DWORD ReadCertificate(const std::string& serial, const std::string& name, DWORD keyKind,
                      std::vector<unsigned char>* der);
// Bit 0 AT_KEYEXCHANGE, bit 1 AT_SIGNATURE present.
DWORD KeyKinds(const std::string& serial, const std::string& name, DWORD* mask);

}  // namespace platform::token
