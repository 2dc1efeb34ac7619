// The client for the CA's own pages.
#include "http/CaClient.h"

#include "platform/kernel/settings.h"

TAllHTTP* CreateCaClient() {
    bool plain = platform::SettingInt(kPlainHttpSetting, 0) != 0;
    return CreateHttpClient(!plain, 0);
}
