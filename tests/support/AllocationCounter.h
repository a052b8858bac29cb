#pragma once

#include <cstddef>

/** Counts heap allocations, and frees, made by the current thread while a scope is active.

    The test runner replaces the global operator new family and malloc/calloc/
    realloc, so allocations by the framework and the C library are seen too.
    Not available in sanitizer builds, whose runtime owns those functions.
*/
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter();
    ~ScopedAllocationCounter();

    /** Allocations (and reallocations). */
    size_t getCount() const;

    /** Blocks given back to the heap (free, delete). */
    size_t getFreeCount() const;

    /** False where the hooks are not built in (sanitizer builds). */
    static bool isAvailable();
};
