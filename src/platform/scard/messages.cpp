// Texts of the smart-card codes, as FormatMessage gives them.
#include <mutex>

#include "platform/kernel.h"
#include "platform/scard.h"
#include "scard/internal.h"

namespace platform::detail {
namespace {

// Each entry pairs a smart-card code, cast to DWORD, with its message text; RegisterScardMessages
// hands the whole table over, with its entry count taken from sizeof, so adding a row needs no
// other change.
const MessageText kTexts[] = {
    {static_cast<DWORD>(SCARD_F_INTERNAL_ERROR), "Внутренняя ошибка службы смарт-карт."},
    {static_cast<DWORD>(SCARD_E_CANCELLED), "Действие отменено."},
    {static_cast<DWORD>(SCARD_E_INVALID_HANDLE), "Неверный дескриптор контекста или смарт-карты."},
    {static_cast<DWORD>(SCARD_E_INVALID_PARAMETER), "Один или несколько параметров заданы неверно."},
    {static_cast<DWORD>(SCARD_E_NO_MEMORY), "Недостаточно памяти для выполнения операции со смарт-картой."},
    {static_cast<DWORD>(SCARD_E_INSUFFICIENT_BUFFER), "Буфер для возвращаемых данных слишком мал."},
    {static_cast<DWORD>(SCARD_E_UNKNOWN_READER), "Указанный считыватель не найден."},
    {static_cast<DWORD>(SCARD_E_SHARING_VIOLATION),
     "Смарт-карта занята другим подключением и не может быть открыта в этом режиме."},
    {static_cast<DWORD>(SCARD_E_NO_SMARTCARD), "В считывателе нет смарт-карты."},
    {static_cast<DWORD>(SCARD_E_UNKNOWN_CARD), "Смарт-карта не распознана."},
    {static_cast<DWORD>(SCARD_E_PROTO_MISMATCH), "Запрошенные протоколы не поддерживаются смарт-картой."},
    {static_cast<DWORD>(SCARD_E_INVALID_VALUE), "Значение параметра недопустимо."},
    {static_cast<DWORD>(SCARD_E_READER_UNAVAILABLE), "Считыватель недоступен."},
    {static_cast<DWORD>(SCARD_E_NO_SERVICE), "Служба смарт-карт не запущена."},
    {static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND), "Файл на смарт-карте не найден."},
    {static_cast<DWORD>(SCARD_E_INVALID_CHV), "Неверный PIN-код."},
    {static_cast<DWORD>(SCARD_E_NO_READERS_AVAILABLE), "Не найдено ни одного считывателя смарт-карт."},
    {static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER), "На смарт-карте нет запрошенного ключевого контейнера."},
    {static_cast<DWORD>(SCARD_W_REMOVED_CARD), "Смарт-карта извлечена: работа с ней невозможна."},
    {static_cast<DWORD>(SCARD_W_WRONG_CHV), "Введён неверный PIN-код."},
    {static_cast<DWORD>(SCARD_W_CHV_BLOCKED), "Число попыток ввода PIN-кода исчерпано: смарт-карта заблокирована."},
    {static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER), "Операция отменена пользователем."},
};

}  // namespace

// Every caller may call this before it formats a smart-card code; only the first call does any
// work.
void RegisterScardMessages() {
    static std::once_flag once;
    // call_once makes threads that arrive together wait until the one running registration
    // finishes, so none of them can format a code before its text is in the table; if
    // RegisterMessages throws, the next caller runs it again.
    std::call_once(once, [] { RegisterMessages(nullptr, kTexts, sizeof kTexts / sizeof kTexts[0]); });
}

}  // namespace platform::detail
