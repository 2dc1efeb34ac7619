// A vector shared between threads under one critical section, with an optional maximum size.
#pragma once

#include <deque>
#include <utility>

#include "platform/win32.h"

// Holds a critical section for a scope.
class CEnterCryticalSection {
public:
    explicit CEnterCryticalSection(CRITICAL_SECTION* cs) : section(cs) { EnterCriticalSection(section); }
    ~CEnterCryticalSection() { LeaveCriticalSection(section); }
    CEnterCryticalSection(const CEnterCryticalSection&) = delete;
    CEnterCryticalSection& operator=(const CEnterCryticalSection&) = delete;

private:
    CRITICAL_SECTION* section;
};

// Elements in arrival order, the oldest first. With a maximum size (0: unbounded) a push onto a full
// vector drops the oldest element.
template <class T>
class SafeVector {
public:
    explicit SafeVector(int maxSize) : maximum(maxSize) { InitializeCriticalSection(&lock); }
    ~SafeVector() { DeleteCriticalSection(&lock); }
    SafeVector(const SafeVector&) = delete;
    SafeVector& operator=(const SafeVector&) = delete;

    void Push(T element) {
        CEnterCryticalSection hold(&lock);
        if (maximum != 0 && static_cast<int>(items.size()) >= maximum) items.pop_front();
        items.push_back(std::move(element));
    }

    // Removes and returns the oldest element; a value-initialised T when the vector is empty.
    T PopFront() {
        T out{};
        TryPopFront(out);
        return out;
    }

    // Takes the oldest element into out; false, out untouched, when the vector is empty. A reader that
    // drains while others push needs this form: Count and PopFront apart could race.
    bool TryPopFront(T& out) {
        CEnterCryticalSection hold(&lock);
        if (items.empty()) return false;
        out = std::move(items.front());
        items.pop_front();
        return true;
    }

    int Count() {
        CEnterCryticalSection hold(&lock);
        return static_cast<int>(items.size());
    }

private:
    std::deque<T> items;
    int maximum;
    CRITICAL_SECTION lock;
};
