/*
 * Reference counting is checked on a small object that bumps an outside int when it is destroyed.
 * Each test keeps that int as a local declared before the object, because the object holds a
 * reference to it until its destructor has run. Raw AddRef and Release come first, then the smart
 * pointer that holds one reference per instance, then its construction under a held lock.
 */
#include "Core/VInterfacePtr.h"
#include "Core/VCriticalSection.h"
#include "Core/VSynchLock.h"
#include "Core/VUnknown.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
struct ICounter : IUnknown
{
    virtual int Value() = 0;
};

class Counter : public VUnknown<ICounter>
{
public:
    explicit Counter(int& destroyed) : m_destroyed(destroyed)
    {
    }

    ~Counter() override
    {
        ++m_destroyed;
    }

    int Value() override
    {
        return 7;
    }

private:
    int& m_destroyed;
};
}

TEST(VUnknown, TheLastReleaseDestroysTheObjectOnce)
{
    int destroyed = 0;
    ICounter* counter = new Counter(destroyed);
    EXPECT_EQ(counter->AddRef(), 2u);
    EXPECT_EQ(counter->Release(), 1u);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(counter->Release(), 0u);
    EXPECT_EQ(destroyed, 1);
}

TEST(VUnknown, QueryInterfaceAnswersNoInterface)
{
    int destroyed = 0;
    Counter* counter = new Counter(destroyed);
    // Starts non-null, so the null check below proves that QueryInterface itself cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(counter->QueryInterface(IID{}, &out), static_cast<HRESULT>(0x80004002));
    EXPECT_EQ(out, nullptr);
    counter->Release();
}

TEST(VInterfacePtr, HoldsOneReference)
{
    int destroyed = 0;
    ICounter* counter = new Counter(destroyed);
    {
        VInterfacePtr<ICounter> held(counter);
        VInterfacePtr<ICounter> copy(held);
        VInterfacePtr<ICounter> assigned;
        assigned = copy;
        assigned = assigned;
        EXPECT_EQ(held->Value(), 7);
        // The creator's reference plus held, copy and assigned make four, and the self-assignment
        // adds none, so this returns 3.
        EXPECT_EQ(counter->Release(), 3u);
        copy.Release();
        EXPECT_EQ(static_cast<ICounter*>(copy), nullptr);
        // copy is already null, so a second Release must leave the count alone.
        copy.Release();
    }
    EXPECT_EQ(destroyed, 1);
    VInterfacePtr<ICounter> empty(nullptr);
    EXPECT_EQ(static_cast<ICounter*>(empty), nullptr);
}

TEST(VInterfacePtr, TakesItsReferenceUnderTheLockAndLeavesIt)
{
    int destroyed = 0;
    ICounter* counter = new Counter(destroyed);
    ISynchObject* section = new VCriticalSection();
    {
        VSynchLock lock(section);
        VInterfacePtr<ICounter> held(counter, lock);
        // The lock is left: another thread could take it now, and the destructor does not leave it twice.
        std::thread other([section] {
            section->Lock();
            section->Unlock();
        });
        // join returns only after the other thread got the section; a lock still held here would
        // hang the test.
        other.join();
        counter->Release();
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
    section->Release();
}
