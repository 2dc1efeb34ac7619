// The client for the CA's own pages and the CA's ping.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "http/CaClient.h"

#include <memory>

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "platform/kernel/settings.h"

TAllHTTP* CreateCaClient() {
    bool plain = platform::SettingFlag(kPlainHttpSetting);
    return CreateHttpClient(!plain, 0);
}

int PingServer(std::string server, std::string* err) {
    std::unique_ptr<TAllHTTP> client(CreateCaClient());
    return PingServer(client.get(), server, err);
}

int PingServer(TAllHTTP* client, std::string server, std::string* err) {
    int result = client->Connect(server, 0);
    if (result == 0) result = client->ExecuteFormRequest("TestUsers/ping.asp", nullptr, HTTP_METHOD_POST);
    if (result == 0 && client->ResponseStartsWith("PONG", 4)) return 0;
    if (err) {
        *err = Cp1251("Ошибка доступа к ") + server;
        if (const char* body = client->GetResponseData(false)) AppendErrorText(err, ErrorJoin::ColonNewLine, body);
    }
    return result != 0 ? result : 1;
}
