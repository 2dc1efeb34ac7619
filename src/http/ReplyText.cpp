// What a reply's body says as text.
#include "http/ReplyText.h"

std::string ReplyText(TAllHTTP* client) {
    const char* body = client->GetResponseData(false);
    return body ? body : "";
}
