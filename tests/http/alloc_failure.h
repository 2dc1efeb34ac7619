// Allocations through operator new that fail on purpose: the nth one from now on this thread throws
// std::bad_alloc, as it would when memory runs out there. Every other allocation is plain malloc.
#pragma once

namespace http_test {

// 0 disarms.
void FailNthAllocation(long n);
// Whether the armed failure has not come yet: the code made fewer allocations than asked.
bool AllocationFailurePending();

// Runs op with each of its allocations failing in turn, the first to the last, and calls seen(n, thrown)
// after each run; stops once a run makes fewer allocations than the failing one's number. Returns how
// many runs there were.
template <class Op, class Seen>
int ForEachFailingAllocation(Op op, Seen seen, int limit = 5000) {
    int n = 1;
    for (; n <= limit; ++n) {
        bool thrown = false;
        FailNthAllocation(n);
        try {
            op();
        } catch (...) {
            thrown = true;
        }
        const bool pending = AllocationFailurePending();
        FailNthAllocation(0);
        if (pending) break;
        seen(n, thrown);
    }
    return n - 1;
}

}  // namespace http_test
