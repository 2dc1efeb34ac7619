// The client for the CA's own pages.
#include "http/CaClient.h"

#include "platform/kernel/settings.h"

TAllHTTP* CreateCaClient() {
    bool plain = platform::SettingFlag(kPlainHttpSetting);
    return CreateHttpClient(!plain, 0);
}
