// The texts FormatMessage gives for the codes of "wininet.dll" and "winhttp.dll" (UTF-8 here).
#include "inet/internal.h"

namespace platform::inet {
namespace {

// Pairs each WinInet error code, including the ERROR_HTTP_* codes reported alongside them, with a
// message text in Russian, stored as UTF-8. The table is handed over whole, together with its
// entry count, so a row can be added or removed without any other change in this file.
const MessageText kWinInet[] = {
    {ERROR_INTERNET_OUT_OF_HANDLES, "Больше нет свободных дескрипторов."},
    {ERROR_INTERNET_TIMEOUT, "Превышен интервал ожидания для запроса."},
    {ERROR_INTERNET_EXTENDED_ERROR, "Сервер вернул расширенные сведения об ошибке."},
    {ERROR_INTERNET_INTERNAL_ERROR, "Внутренняя ошибка в расширениях Интернета."},
    {ERROR_INTERNET_INVALID_URL, "Недопустимый адрес URL."},
    {ERROR_INTERNET_UNRECOGNIZED_SCHEME, "Не удалось распознать протокол в адресе URL."},
    {ERROR_INTERNET_NAME_NOT_RESOLVED, "Не удается разрешить имя или адрес сервера."},
    {ERROR_INTERNET_INVALID_OPTION, "Недопустимое значение параметра."},
    {ERROR_INTERNET_BAD_OPTION_LENGTH, "Неверная длина параметра для данного типа параметра."},
    {ERROR_INTERNET_OPTION_NOT_SETTABLE, "Этот параметр нельзя изменять, его можно только запрашивать."},
    {ERROR_INTERNET_SHUTDOWN, "Поддержка Интернета отключается или выгружается."},
    {ERROR_INTERNET_INCORRECT_PASSWORD, "Попытка входа отклонена: неверное имя пользователя или пароль."},
    {ERROR_INTERNET_LOGIN_FAILURE, "Не удалось войти на сервер."},
    {ERROR_INTERNET_INVALID_OPERATION, "Недопустимая операция."},
    {ERROR_INTERNET_OPERATION_CANCELLED, "Операция отменена."},
    {ERROR_INTERNET_INCORRECT_HANDLE_TYPE, "Тип переданного дескриптора не подходит для этой операции."},
    {ERROR_INTERNET_INCORRECT_HANDLE_STATE, "Операция невозможна в текущем состоянии дескриптора."},
    {ERROR_INTERNET_CANNOT_CONNECT, "Не удается установить соединение с сервером."},
    {ERROR_INTERNET_CONNECTION_ABORTED, "Соединение с сервером было разорвано."},
    {ERROR_INTERNET_CONNECTION_RESET, "Соединение с сервером было сброшено."},
    {ERROR_INTERNET_FORCE_RETRY, "Запрос нужно отправить повторно."},
    {ERROR_INTERNET_SEC_CERT_DATE_INVALID, "Истек срок действия сертификата сервера или он еще не действителен."},
    {ERROR_INTERNET_SEC_CERT_CN_INVALID, "Имя в сертификате сервера не совпадает с именем сервера."},
    {ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR, "Перенаправление с незащищенного соединения на защищенное."},
    {ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR, "Перенаправление с защищенного соединения на незащищенное."},
    {ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, "Сервер требует сертификат клиента для проверки подлинности."},
    {ERROR_INTERNET_INVALID_CA, "Сертификат сервера выдан недоверенным центром сертификации."},
    {ERROR_HTTP_HEADER_NOT_FOUND, "Запрошенный заголовок не найден."},
    {ERROR_HTTP_INVALID_SERVER_RESPONSE, "Сервер вернул недопустимый или нераспознанный ответ."},
    {ERROR_HTTP_INVALID_HEADER, "Указан недопустимый заголовок HTTP."},
    {ERROR_HTTP_INVALID_QUERY_REQUEST, "Недопустимый запрос сведений о заголовке HTTP."},
    {ERROR_HTTP_HEADER_ALREADY_EXISTS, "Заголовок HTTP уже существует."},
    {ERROR_HTTP_REDIRECT_FAILED, "Не удалось выполнить перенаправление запроса."},
    {ERROR_INTERNET_SECURITY_CHANNEL_ERROR, "Ошибка при установке защищенного соединения."},
};

// This is the WinHTTP counterpart, and many texts repeat the WinInet ones word for word.
// ERROR_WINHTTP_CONNECTION_ERROR has a single text covering both a reset and an aborted
// connection, which the WinInet table keeps under two separate codes. ERROR_WINHTTP_SECURE_FAILURE
// has no WinInet row.
const MessageText kWinHttp[] = {
    {ERROR_WINHTTP_TIMEOUT, "Превышен интервал ожидания для запроса."},
    {ERROR_WINHTTP_INTERNAL_ERROR, "Внутренняя ошибка службы HTTP."},
    {ERROR_WINHTTP_INVALID_URL, "Недопустимый адрес URL."},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "Не удалось распознать протокол в адресе URL."},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "Не удается разрешить имя или адрес сервера."},
    {ERROR_WINHTTP_INVALID_OPTION, "Недопустимое значение параметра."},
    {ERROR_WINHTTP_OPTION_NOT_SETTABLE, "Этот параметр нельзя изменять, его можно только запрашивать."},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "Операция отменена."},
    {ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, "Тип переданного дескриптора не подходит для этой операции."},
    {ERROR_WINHTTP_INCORRECT_HANDLE_STATE, "Операция невозможна в текущем состоянии дескриптора."},
    {ERROR_WINHTTP_CANNOT_CONNECT, "Не удается установить соединение с сервером."},
    {ERROR_WINHTTP_CONNECTION_ERROR, "Соединение с сервером было сброшено или разорвано."},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "Истек срок действия сертификата сервера или он еще не действителен."},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "Имя в сертификате сервера не совпадает с именем сервера."},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "Сервер требует сертификат клиента для проверки подлинности."},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "Сертификат сервера выдан недоверенным центром сертификации."},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, "Запрошенный заголовок не найден."},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "Сервер вернул недопустимый или нераспознанный ответ."},
    {ERROR_WINHTTP_REDIRECT_FAILED, "Не удалось выполнить перенаправление запроса."},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "Ошибка при установке защищенного соединения."},
    {ERROR_WINHTTP_SECURE_FAILURE, "В сертификате сервера обнаружены ошибки, или не удалось установить защищенное соединение."},
};

}  // namespace

// Registers both tables, each under the module file name whose codes it holds.
void RegisterInetMessages() {
    // The entry count is the array's size divided by the size of one entry, which gives 35 for
    // kWinInet. It follows the table as rows change, with no separate constant to keep in step.
    RegisterMessages("wininet.dll", kWinInet, sizeof kWinInet / sizeof kWinInet[0]);
    // The same division gives 21 for kWinHttp.
    RegisterMessages("winhttp.dll", kWinHttp, sizeof kWinHttp / sizeof kWinHttp[0]);
}

}  // namespace platform::inet
