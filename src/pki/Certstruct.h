// The subject fields of one certificate request, validated as they are written.
#pragma once
#include <exception>
#include <map>
#include <string>

#include "common/VclTypes.h"

using SMAP_LIST = std::map<UnicodeString, UnicodeString>;

// The general exception of the class library: a message text. what() gives it in UTF-8.
class Exception : public std::exception {
public:
    explicit Exception(UnicodeString message);
    const char* what() const noexcept override { return utf8_.c_str(); }
    UnicodeString Message;

private:
    std::string utf8_;
};

class CERT_PARAM {
public:
    // The fixed key set, every value empty but C = "RU".
    CERT_PARAM();
    CERT_PARAM(const CERT_PARAM&) = delete;
    CERT_PARAM& operator=(const CERT_PARAM&) = delete;

    // Trims and validates the value and stores it under an existing key (exact match). Throws
    // Exception with the reason and leaves the stored value as it was when the key is unknown, the
    // value is longer than 512 code units, a registration number has the wrong length or E is not
    // a valid address.
    void SetValue(UnicodeString key, UnicodeString value);

    // The stored value; "" for an unknown key.
    UnicodeString GetValue(const UnicodeString& key) const;

    // One debugger line "key - value" per non-empty value, in key order; returns the line count.
    int DumpToDebug() const;

    SMAP_LIST Fields;
    UnicodeString SerialNumber;  // shown on the revocation form; nothing here writes it
};

// The e-mail rules on an 8-bit text; an empty text is valid. On failure *err receives the reason.
bool IsValidEMail(const std::string& email, std::string* err);
