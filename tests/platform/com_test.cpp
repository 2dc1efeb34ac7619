// BSTR allocation and the thread's OLE error object.
#include <gtest/gtest.h>

#include "platform/com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(Bstr, LengthsAndTerminator) {
    BSTR s = SysAllocString(u"Привет");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 6u);
    // The byte length is twice the character count: 6 UTF-16 units give 12 bytes.
    EXPECT_EQ(SysStringByteLen(s), 12u);
    EXPECT_EQ(std::u16string(s), u"Привет");
    SysFreeString(s);

    // An explicit length keeps the embedded zero, and a terminator still follows the third
    // character.
    BSTR embedded = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(SysStringLen(embedded), 3u);
    EXPECT_EQ(embedded[3], 0);
    SysFreeString(embedded);

    // A null source gives a zero-filled string of the given length; the loop checks all six units,
    // the terminator included.
    BSTR blank = SysAllocStringLen(nullptr, 5);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(SysStringLen(blank), 5u);
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(blank[i], 0) << i;
    SysFreeString(blank);

    // The byte length is 3, and the character length rounds down to 1.
    BSTR bytes = SysAllocStringByteLen("\x30\x82\x01", 3);
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    EXPECT_EQ(SysStringLen(bytes), 1u);
    // Two zero bytes follow the data, so the string stays terminated even when its byte length is
    // odd.
    EXPECT_EQ(std::memcmp(bytes, "\x30\x82\x01\0\0", 5), 0);
    SysFreeString(bytes);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    // A length whose byte count cannot be represented is refused with null rather than allocated.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
}

// The caller owns the returned object and its single reference. A null source is passed on exactly
// as given.
ICreateErrorInfo* MakeError(const char16_t* description, const char16_t* source) {
    ICreateErrorInfo* create = nullptr;
    EXPECT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(description));
    create->SetSource(const_cast<LPOLESTR>(source));
    return create;
}

// This adds a reference under the IErrorInfo face of the same object, and the caller must release
// it alongside the creator's reference.
IErrorInfo* AsErrorInfo(ICreateErrorInfo* create) {
    IErrorInfo* info = nullptr;
    EXPECT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    return info;
}

TEST(ErrorInfo, ObjectCarriesItsFieldsAndInterfaces) {
    ICreateErrorInfo* create = MakeError(u"Ошибка", u"CAPICOM");
    const GUID guid = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    create->SetGUID(guid);
    create->SetHelpContext(42);
    IErrorInfo* info = AsErrorInfo(create);
    ASSERT_NE(info, nullptr);

    BSTR text = nullptr;
    EXPECT_EQ(info->GetDescription(&text), S_OK);
    EXPECT_EQ(std::u16string(text), u"Ошибка");
    SysFreeString(text);
    EXPECT_EQ(info->GetSource(&text), S_OK);
    EXPECT_EQ(std::u16string(text), u"CAPICOM");
    SysFreeString(text);
    // The pointer is seeded with a non-null value so the test can see GetHelpFile write null when
    // no help file was set.
    text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(info->GetHelpFile(&text), S_OK);
    EXPECT_EQ(text, nullptr);
    GUID got{};
    EXPECT_EQ(info->GetGUID(&got), S_OK);
    EXPECT_TRUE(IsEqualGUID(got, guid));
    DWORD context = 0;
    EXPECT_EQ(info->GetHelpContext(&context), S_OK);
    EXPECT_EQ(context, 42u);
    EXPECT_EQ(info->GetDescription(nullptr), E_INVALIDARG);

    IUnknown* unknown = nullptr;
    EXPECT_EQ(info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    ICreateErrorInfo* again = nullptr;
    EXPECT_EQ(info->QueryInterface(IID_ICreateErrorInfo, reinterpret_cast<void**>(&again)), S_OK);
    // Both faces share one object, so querying back for ICreateErrorInfo yields the very pointer
    // that MakeError returned.
    EXPECT_EQ(again, create);
    // The pointer is seeded with a non-null value so the test can see a failed QueryInterface
    // clear it.
    void* none = reinterpret_cast<void*>(1);
    const IID other = {0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    EXPECT_EQ(info->QueryInterface(other, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // Four references now: create, info, unknown, again.
    EXPECT_EQ(again->Release(), 3u);
    EXPECT_EQ(unknown->Release(), 2u);
    EXPECT_EQ(info->Release(), 1u);
    EXPECT_EQ(create->Release(), 0u);
}

TEST(ErrorInfo, ThreadObjectIsHandedOverOnce) {
    IErrorInfo* info = reinterpret_cast<IErrorInfo*>(1);
    // An empty slot answers S_FALSE and sets the out pointer to null.
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
    EXPECT_EQ(info, nullptr);

    ICreateErrorInfo* create = MakeError(u"первая", nullptr);
    IErrorInfo* first = AsErrorInfo(create);
    create->Release();
    EXPECT_EQ(SetErrorInfo(0, first), S_OK);
    first->Release();  // the thread holds its own reference

    // Another thread has its own slot.
    HRESULT other = S_OK;
    // The lambda runs on a fresh thread whose slot is empty, so it sees S_FALSE even while this
    // thread has an object waiting.
    std::thread([&] {
        IErrorInfo* p = nullptr;
        other = GetErrorInfo(0, &p);
    }).join();
    EXPECT_EQ(other, S_FALSE);

    // GetErrorInfo hands over the thread's reference and empties the slot, so releasing it reaches
    // zero and a second fetch finds nothing.
    EXPECT_EQ(GetErrorInfo(0, &info), S_OK);
    ASSERT_EQ(info, first);
    BSTR text = nullptr;
    info->GetDescription(&text);
    EXPECT_EQ(std::u16string(text), u"первая");
    SysFreeString(text);
    EXPECT_EQ(info->Release(), 0u);
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);

    // Only the reserved value 0 is accepted, and null out pointers are refused.
    EXPECT_EQ(GetErrorInfo(1, &info), E_INVALIDARG);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(SetErrorInfo(1, nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);
}

TEST(ErrorInfo, ReplacingAndClearingReleaseTheOldObject) {
    ICreateErrorInfo* create = MakeError(u"a", u"b");
    IErrorInfo* info = AsErrorInfo(create);
    create->Release();
    SetErrorInfo(0, info);
    EXPECT_EQ(info->AddRef(), 3u);  // ours, the thread's, this one
    info->Release();
    // Clearing the slot releases the thread's reference and leaves only ours, so the next Release
    // reaches zero.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(info->Release(), 0u);
    IErrorInfo* none = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);

    // A thread that ends with an object pending releases it (checked by the leak sanitizer).
    std::thread([] {
        ICreateErrorInfo* c = MakeError(u"pending", nullptr);
        IErrorInfo* i = AsErrorInfo(c);
        c->Release();
        SetErrorInfo(0, i);
        i->Release();
    }).join();
}

// An object that counts its references and says by its name when the last one goes.
class Counted : public IUnknown {
public:
    // refs_ starts at 1, so the creator owns the first reference and must release it.
    explicit Counted(const char* name) : name_(name) {}
    // The same object is handed out whatever interface id is asked for, with a reference added
    // each time.
    HRESULT STDMETHODCALLTYPE QueryInterface(const IID&, void** out) override {
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (!left) {
            // The death test matches this stderr line to confirm that the object was really
            // released.
            std::fprintf(stderr, "%s was released\n", name_);
            delete this;
        }
        return left;
    }

private:
    // The destructor is private, so the object can only be deleted from Release.
    virtual ~Counted() = default;
    const char* name_;
    ULONG refs_ = 1;
};

constexpr CLSID kRunningClass = {0x1d2c3b4a, 0x5e6f, 0x4a1b, {0x8c, 0x9d, 0xae, 0xbf, 0xc0, 0xd1, 0xe2, 0xf3}};

TEST(RunningObjects, StrongRegistrationsHoldAReferenceUntilRevokedOrTheProgramEnds) {
    auto* object = new Counted("the revoked object");
    DWORD strong = 0, weak = 0;
    // The strong registration adds a reference, while the weak one, as the count below shows, does
    // not.
    ASSERT_EQ(S_OK, RegisterActiveObject(object, kRunningClass, ACTIVEOBJECT_STRONG, &strong));
    ASSERT_EQ(S_OK, RegisterActiveObject(object, kRunningClass, ACTIVEOBJECT_WEAK, &weak));
    EXPECT_EQ(3u, object->AddRef());  // ours, the strong registration's, this one
    object->Release();
    IUnknown* found = nullptr;
    ASSERT_EQ(S_OK, GetActiveObject(kRunningClass, nullptr, &found));
    EXPECT_EQ(object, found);
    found->Release();
    EXPECT_EQ(S_OK, RevokeActiveObject(strong, nullptr));
    // A cookie that has already been revoked is refused.
    EXPECT_EQ(E_INVALIDARG, RevokeActiveObject(strong, nullptr));
    EXPECT_EQ(S_OK, RevokeActiveObject(weak, nullptr));
    // Once both registrations are revoked, the class has no running object.
    EXPECT_EQ(MK_E_UNAVAILABLE, GetActiveObject(kRunningClass, nullptr, &found));
    EXPECT_EQ(0u, object->Release());

    // An object the program leaves registered, as Word is left showing a document, is released when
    // the program ends instead of being lost with the table.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child drops its own reference, so only the strong registration keeps the object alive
    // until std::exit. The expected text is the line that Release prints.
    EXPECT_EXIT(
            {
                auto* left = new Counted("the object left registered");
                DWORD registration = 0;
                RegisterActiveObject(left, kRunningClass, ACTIVEOBJECT_STRONG, &registration);
                left->Release();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "the object left registered was released");
}

}  // namespace
