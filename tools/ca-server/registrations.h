// The users' registrations that the CA keeps and "install/GetUserInfoRS.asp" answers with, as a persisted
// XML rowset; a test or the demo sets them per user through "/_control/registrations".
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace caemu {

// One registration: field name to UTF-8 value, in the order given; a field left out is NULL.
using Registration = std::vector<std::pair<std::string, std::string>>;

// The fields of a registration row, in the rowset's schema order.
inline constexpr const char* kRegistrationFields[] = {"N", "CN", "T", "E", "O", "OU", "L", "S", "P_V", "P_V_D", "P_SN"};

// The rowset of these registrations: UTF-8, beginning "<xml ", as a recordset saved as XML looks. P_V_D
// is a date: "dd.mm.yyyy" or "yyyy-mm-dd[Thh:mm:ss]".
std::string RegistrationRowset(const std::vector<Registration>& rows);

class RegistrationPages {
public:
    // The emulator's one set, shared by its HTTP and HTTPS servers.
    static RegistrationPages& Instance();

    // Answers "install/getuserinfors.asp" (page in lower case) with the registrations of the form's RW_ID,
    // else those set for "*"; none when neither is set. False for another page.
    bool Answer(const std::string& page, const httplib::Request& req, httplib::Response& res);
    // The control: user=RW_ID (or "*" for every other user) and one row=FIELDS per registration, FIELDS a
    // form-encoded "CN=...&T=..." of kRegistrationFields; no row sets no registrations.
    void Set(const httplib::Request& req, httplib::Response& res);
    void Reset();

private:
    std::mutex lock_;
    std::map<std::string, std::vector<Registration>> users_;
};

}  // namespace caemu
