// Text from one code page to another through iconv, for tests that read the CA's code-page 1251 replies.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace ulko::test {

inline std::string Iconv(const std::string& text, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    char* dst = out.data();
    std::size_t inLeft = text.size(), outLeft = out.size();
    std::size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
    iconv_close(cd);
    EXPECT_NE(rc, static_cast<std::size_t>(-1)) << text;
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace ulko::test
