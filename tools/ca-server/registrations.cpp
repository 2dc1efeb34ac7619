// "install/GetUserInfoRS.asp": the registrations kept per user, written as the XML rowset of a saved recordset.
#include "registrations.h"

#include <algorithm>

namespace caemu {
namespace {

// The value is escaped so it can sit inside either quote style. Tab, LF and CR become character
// references because XML attribute normalisation would otherwise turn them into spaces.
std::string Attribute(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
    return out;
}

// "dd.mm.yyyy" becomes the rowset's "yyyy-mm-ddT00:00:00"; anything else is taken as the rowset's own form.
std::string RowsetDate(const std::string& value) {
    if (value.size() == 10 && value[2] == '.' && value[5] == '.')
        return value.substr(6, 4) + "-" + value.substr(3, 2) + "-" + value.substr(0, 2) + "T00:00:00";
    return value;
}

// rs:number counts from 1 in kRegistrationFields order. N is the only non-nullable column and is
// an int; P_V_D is a timestamp, and every other field is a string of up to 255 characters.
std::string Schema() {
    std::string out = "<s:Schema id='RowsetSchema'>\n\t<s:ElementType name='row' content='eltOnly' rs:updatable='true'>\n";
    int number = 0;
    for (const char* field : kRegistrationFields) {
        std::string name = field;
        out += "\t\t<s:AttributeType name='" + name + "' rs:number='" + std::to_string(++number) + "'" +
               (name == "N" ? "" : " rs:nullable='true'") + ">\n\t\t\t";
        if (name == "N")
            out += "<s:datatype dt:type='int' dt:maxLength='4' rs:precision='10' rs:fixedlength='true' rs:maybenull='false'/>";
        else if (name == "P_V_D")
            out += "<s:datatype dt:type='dateTime' rs:dbtype='timestamp' dt:maxLength='16'/>";
        else
            out += "<s:datatype dt:type='string' dt:maxLength='255'/>";
        out += "\n\t\t</s:AttributeType>\n";
    }
    return out + "\t\t<s:extends type='rs:rowbase'/>\n\t</s:ElementType>\n</s:Schema>\n";
}

}  // namespace

// Each row's attributes come out in kRegistrationFields order, whatever order the Registration
// holds them in. An absent field is simply omitted, which the rowset reads as NULL; if a field is
// repeated, find_if takes its first value.
std::string RegistrationRowset(const std::vector<Registration>& rows) {
    std::string out =
        "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\n\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'\n"
        "\txmlns:rs='urn:schemas-microsoft-com:rowset'\n\txmlns:z='#RowsetSchema'>\n" +
        Schema() + "<rs:data>\n";
    for (const Registration& row : rows) {
        out += "\t<z:row";
        for (const char* field : kRegistrationFields) {
            auto found = std::find_if(row.begin(), row.end(), [&](const auto& f) { return f.first == field; });
            if (found == row.end()) continue;
            // Only P_V_D is reformatted; every other value goes out as given, escaped.
            std::string value = found->first == "P_V_D" ? RowsetDate(found->second) : found->second;
            out += std::string(" ") + field + "='" + Attribute(value) + "'";
        }
        out += "/>\n";
    }
    return out + "</rs:data>\n</xml>\n";
}

// A function-local static is built once on first use, with initialisation that is thread-safe
// since C++11, and every caller then shares it.
RegistrationPages& RegistrationPages::Instance() {
    static RegistrationPages pages;
    return pages;
}

// The rows are copied out under the lock so the XML is built without holding it. A form without
// RW_ID looks up the empty string like any other key.
bool RegistrationPages::Answer(const std::string& page, const httplib::Request& req, httplib::Response& res) {
    if (page != "install/getuserinfors.asp") return false;
    std::vector<Registration> rows;
    {
        std::lock_guard g(lock_);
        auto user = users_.find(req.get_param_value("RW_ID"));
        if (user == users_.end()) user = users_.find("*");
        if (user != users_.end()) rows = user->second;
    }
    res.set_content(RegistrationRowset(rows), "text/xml; charset=utf-8");
    return true;
}

// Each row value is parsed as its own query string. Fields outside kRegistrationFields are
// dropped, and the kept fields take schema order. An empty row value still adds a registration
// with no fields.
void RegistrationPages::Set(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("user")) {
        res.status = 400;
        return res.set_content("user missing", "text/plain");
    }
    std::vector<Registration> rows;
    for (std::size_t i = 0; i < req.get_param_value_count("row"); ++i) {
        httplib::Params fields;
        httplib::detail::parse_query_text(req.get_param_value("row", i), fields);
        Registration row;
        for (const char* field : kRegistrationFields)
            if (auto found = fields.find(field); found != fields.end()) row.emplace_back(field, found->second);
        rows.push_back(std::move(row));
    }
    // The whole list for the user is replaced, never merged.
    std::lock_guard g(lock_);
    users_[req.get_param_value("user")] = std::move(rows);
    res.set_content("OK", "text/plain");
}

void RegistrationPages::Reset() {
    std::lock_guard g(lock_);
    users_.clear();
}

}  // namespace caemu
