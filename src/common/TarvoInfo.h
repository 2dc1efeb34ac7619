// The login record: the user's identity as the freight system's authorisation module gave it,
// carried by pointer through every workflow and every event report.
#pragma once

#include <cstdint>
#include <string>

struct _TARVO_INFO {
    std::string FIO;  // full name, code page 1251, blanks collapsed
    std::int32_t ID = 0;  // user ID in the freight system; sent to the CA as UN
    std::int32_t RW_ID = 0;
    std::int32_t ORG_ID = 0;
    std::string INN;
    std::string KPP;
    bool IsOmra = false;  // staff entitlement to the workflows
    std::int16_t Src = 0;  // source code of the event report; never set
    std::int32_t orgType = 0;  // item index of the organisation combo at login time (-1 none)
    std::int32_t UserN = 0;  // user number the wizard sends when non-zero; never set
    bool TestTARVO = false;

    // Empty texts, zeros and false, as constructed; the parser starts from this.
    void Clear() { *this = _TARVO_INFO{}; }
    // The logged-out state: as Clear, with the name "unknown".
    void Reset() {
        Clear();
        FIO = "unknown";
    }
};
