// Private to the layer: the system message tables that FormatMessage loads on first use.
#pragma once
#include "platform/kernel/message.h"

#include <cstddef>

namespace platform::detail {

struct MessageTable {
    const MessageText* texts;
    std::size_t count;
};

MessageTable Win32Messages();
MessageTable HresultMessages();
MessageTable CryptMessages();

}  // namespace platform::detail
