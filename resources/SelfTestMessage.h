// The provider self-test's message "MSG" goes into the module of whatever code names this anchor
// (a static library's object is linked only when something refers to it); FindResourceA on that
// module then finds it.
#pragma once

extern const char kSelfTestMessageLinked;
