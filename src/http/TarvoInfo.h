// The login record: who the user is, as the freight system's login gave it.
#pragma once

#include <cstdint>
#include <string>

struct _TARVO_INFO {
    std::string FIO;  // full name, code page 1251
    std::int32_t ID = 0;
    std::int32_t RW_ID = 0;
    std::int32_t ORG_ID = 0;
    std::string INN;
    std::string KPP;
    bool IsOmra = false;
    std::int16_t Src = 0;  // sent with every event report
    std::int32_t orgType = 0;
    std::int32_t UserN = 0;
    bool TestTARVO = false;

    // Empty texts, zeros and false flags, with the name "unknown".
    void Reset() {
        *this = _TARVO_INFO();
        FIO = "unknown";
    }
};
