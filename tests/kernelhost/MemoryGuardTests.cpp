// Without page guards (the faster mode a program's simulation uses), damage
// to a pool block is still found: a write past its end when it is freed, a
// write into it after its free when it leaves quarantine.
#include <cstring>

#include "HostFixture.h"
#include "kernelhost/MemoryGuards.h"

namespace {

using hosttest::HostFixture;
using hosttest::Joined;
using hosttest::Mentions;

constexpr ULONG kTag = kernelhost::PoolTag("Grd ");
// More frees than the quarantine holds, so the first block leaves it.
constexpr int kPastQuarantine = 4100;

class ByteGuards : public HostFixture {
protected:
    ByteGuards() { kernelhost::UsePageGuards(false); }
    ~ByteGuards() override { kernelhost::UsePageGuards(true); }

    void FreeManyBlocks()
    {
        host.Run([] {
            for (int i = 0; i < kPastQuarantine; ++i) {
                ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 24, kTag));
            }
        });
    }
};

TEST_F(ByteGuards, WritePastTheEndIsFoundAtTheFree)
{
    host.Run([] {
        auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 10, kTag));
        block[10] = 1;
        ExFreePool(block);
    });
    const auto violations = Violations();
    EXPECT_TRUE(Mentions(violations, "write outside a block", "MemoryGuardTests.cpp"))
        << Joined(violations);
}

TEST_F(ByteGuards, WriteAfterTheFreeIsFoundWhenItLeavesQuarantine)
{
    char* freed = nullptr;
    host.Run([&] {
        freed = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 16, kTag));
        ExFreePool(freed);
    });
    freed[3] = 0x42; // the heap block stays the pool's while in quarantine
    FreeManyBlocks();
    const auto violations = Violations();
    EXPECT_TRUE(Mentions(violations, "freed pool block touched")) << Joined(violations);
}

TEST_F(ByteGuards, SoundUseReportsNothing)
{
    host.Run([] {
        auto* block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 10, kTag));
        std::memset(block, 0x5A, 10);
        ExFreePool(block);
    });
    FreeManyBlocks();
    EXPECT_TRUE(Violations().empty());
}

} // namespace
