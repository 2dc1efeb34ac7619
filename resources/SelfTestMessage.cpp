// The provider self-test's message "MSG" (type "RT_RCDATA"), made at build time by tools/make-msg over
// the self-test text, as a resource record of whichever module links this object.
#include "resources/SelfTestMessage.h"

#include "platform/kernel/resource_record.h"

namespace {

constexpr BYTE kMessage[] = {
#include "SelfTestMessage.inc"
};

constexpr std::size_t kSize = platform::ResourceRecordSize("RT_RCDATA", "MSG", sizeof kMessage);

// The section name is platform::kResourceSection; the attribute needs it spelled out.
[[gnu::used, gnu::section(".ulko_resources")]] alignas(8) constexpr std::array<BYTE, kSize> kRecord =
    platform::BuildResourceRecord<kSize>("RT_RCDATA", "MSG", kMessage);

}  // namespace

const char kSelfTestMessageLinked = 1;
