/*
 * Counts heap use by putting its own malloc family and operator new and delete in front of glibc's
 * allocator. Each hook bumps a thread-local counter while counting is on, then passes the request
 * to a __libc_ function. The constructor zeroes the counters and turns counting on, and the
 * destructor turns it off. This state belongs to the thread and not to the object, so a second
 * scope opened inside another resets the outer one's counts and ends its counting.
 */
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
    thread_local bool counting = false;
    thread_local size_t count = 0;
    thread_local size_t freeCount = 0;
} // namespace

ScopedAllocationCounter::ScopedAllocationCounter()
{
    count = 0;
    freeCount = 0;
    counting = true;
}

ScopedAllocationCounter::~ScopedAllocationCounter()
{
    counting = false;
}

size_t ScopedAllocationCounter::getCount() const
{
    return count;
}

size_t ScopedAllocationCounter::getFreeCount() const
{
    return freeCount;
}

#if defined(__SANITIZE_ADDRESS__) || defined(LOOMWAVE_SANITIZERS)

bool ScopedAllocationCounter::isAvailable()
{
    return false;
}

#else

bool ScopedAllocationCounter::isAvailable()
{
    return true;
}

namespace
{
    inline void noteAllocation()
    {
        if (counting)
            ++count;
    }

    inline void noteFree (void* p)
    {
        // Freeing a null pointer gives nothing back, so it does not count.
        if (counting && p != nullptr)
            ++freeCount;
    }
} // namespace

extern "C"
{
    // glibc's own entry points. Calling malloc from the malloc below would recurse without end.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);

    void* malloc (size_t size)
    {
        noteAllocation();
        return __libc_malloc (size);
    }
    void* calloc (size_t n, size_t size)
    {
        noteAllocation();
        return __libc_calloc (n, size);
    }
    void* realloc (void* p, size_t size)
    {
        // Counts once whether the block moves or stays, and never as a free.
        noteAllocation();
        return __libc_realloc (p, size);
    }
    void free (void* p)
    {
        noteFree (p);
        __libc_free (p);
    }
}

void* operator new (size_t size)
{
    noteAllocation();

    // A size of 0 becomes 1, as operator new must not return null. Calling __libc_malloc and not
    // malloc keeps one new from counting twice.
    if (auto* p = __libc_malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void* operator new[] (size_t size)
{
    // The single-object form does the counting; noting it here too would count double.
    return operator new (size);
}
void* operator new (size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new[] (size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc (size == 0 ? 1 : size);
}

void* operator new (size_t size, std::align_val_t align)
{
    noteAllocation();

    // glibc lets free take memalign blocks, so the aligned deletes below need no path of their
    // own.
    if (auto* p = __libc_memalign ((size_t) align, size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void* operator new[] (size_t size, std::align_val_t align)
{
    return operator new (size, align);
}

void operator delete (void* p) noexcept
{
    noteFree (p);
    __libc_free (p);
}
void operator delete[] (void* p) noexcept
{
    noteFree (p);
    __libc_free (p);
}
void operator delete (void* p, size_t) noexcept
{
    noteFree (p);
    __libc_free (p);
}
void operator delete[] (void* p, size_t) noexcept
{
    noteFree (p);
    __libc_free (p);
}
void operator delete (void* p, std::align_val_t) noexcept
{
    noteFree (p);
    __libc_free (p);
}
void operator delete[] (void* p, std::align_val_t) noexcept
{
    noteFree (p);
    __libc_free (p);
}
void operator delete (void* p, size_t, std::align_val_t) noexcept
{
    noteFree (p);
    __libc_free (p);
}
void operator delete[] (void* p, size_t, std::align_val_t) noexcept
{
    noteFree (p);
    __libc_free (p);
}

#endif
