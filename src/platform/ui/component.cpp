// Ownership of components, and the text conversions between the class library and Qt.
#include "ui/internal.h"

#include "kit/kit.h"

#include <algorithm>

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
    DestroyComponents();
    if (owner_) {
        auto& siblings = owner_->components_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
}

void TComponent::DestroyComponents() {
    // Each one takes itself out of the list as it goes.
    while (!components_.empty()) delete components_.back();
}

namespace platform::ui::detail {

QString FromWide(const UnicodeString& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QString FromAnsi(const AnsiString& text) { return FromWide(platform::detail::AnsiToUtf16(text)); }

UnicodeString ToWide(const QString& text) {
    return UnicodeString(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

AnsiString ToAnsi(const QString& text) { return platform::detail::Utf16ToAnsi(ToWide(text)); }

void Guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        if (Application) Application->HandleException();
    }
}

}  // namespace platform::ui::detail
