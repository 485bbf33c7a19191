// Instrument ownership: moves hand the one instance on, the destructor and move assignment give
// it back, and a thousand lifetimes leave no descriptor or heap block behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <optional>
#include <qvconnector.hpp>
#include <type_traits>

#include "support/sim_process.h"

namespace {

using qvconnector::Instrument;

static_assert(!std::is_copy_constructible_v<Instrument> && !std::is_copy_assignable_v<Instrument>);
static_assert(std::is_nothrow_move_constructible_v<Instrument> &&
              std::is_nothrow_move_assignable_v<Instrument>);

int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

TEST(CppLifetime, MovesHandTheInstanceOnAndAssignmentReleasesTheOldOne) {
    qvtest::SimProcess first({"--no-command", "--verbose", "--board-id", "0x2711"}, "first");
    qvtest::SimProcess second({"--no-command", "--board-id", "0x2712"}, "second");
    QVTEST_REQUIRE_SIM(first);
    QVTEST_REQUIRE_SIM(second);
    Instrument::ethernet(second.address());  // the trace's files open with the first instance
    const int before = openDescriptors();

    auto a = Instrument::ethernet(first.address());
    Instrument b = std::move(a);
    EXPECT_EQ(b.boardId(), 3917);
    EXPECT_THROW(a.boardId(), qvconnector::Error);
    EXPECT_EQ(openDescriptors(), before + 1) << "a move made or lost a connection";

    auto c = Instrument::ethernet(second.address());
    EXPECT_EQ(openDescriptors(), before + 2);
    b = std::move(c);  // b's first instrument is closed and destroyed
    EXPECT_EQ(openDescriptors(), before + 1);
    EXPECT_EQ(b.boardId(), 3918);
    EXPECT_TRUE(first.waitForLine("disconnect", 2000)) << "the first instrument's link stayed open";

    b = std::move(b);  // self-assignment keeps the instrument
    EXPECT_EQ(b.boardId(), 3918);
    a = std::move(b);  // into a moved-from instrument
    EXPECT_EQ(a.boardId(), 3918);
    { Instrument d = std::move(a); }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(CppLifetime, AThousandLifetimesLeaveNothingBehind) {
    qvtest::SimProcess sim({"--no-command"});
    QVTEST_REQUIRE_SIM(sim);
    // One lifetime first, so that what stays for the whole process (the trace setting, lazily
    // made statics) is counted in the baseline.
    Instrument::ethernet(sim.address()).boardId();
    const int descriptors = openDescriptors();
    const std::size_t heap = heapInUse();
    for (int i = 0; i < 1000; ++i) {
        std::optional<Instrument> instrument(Instrument::ethernet(sim.address()));
        ASSERT_EQ(instrument->boardId(), 3917) << "lifetime " << i;
        if (i % 2 == 0) {
            Instrument moved = std::move(*instrument);  // destroyed here, the original later
        }
        try {
            Instrument::ethernet("127.1");  // a failed open releases its instance as well
        } catch (const qvconnector::Error&) {
        }
    }
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_LT(heapInUse(), heap + 4096) << "the heap grew from " << heap << " to " << heapInUse();
}

}  // namespace
