// The span buffers two threads hand between them: never more made than the
// limit, a buffer given back taken again, a closed pool waking its waiter,
// and the free buffers dropped when a recording ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "io/BufferPool.h"

using namespace tavi;

namespace {

using Buffer = BufferPool::Buffer;

// Waits (at most a minute: a take that never returns fails the test
// instead of hanging it) for a take running on another thread.
Buffer await(std::future<Buffer>& taking)
{
    if (taking.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "the take never returned";
        std::abort();
    }
    return taking.get();
}

TEST(BufferPool, TakesWaitForABufferGivenBackOnceTheLimitIsMade)
{
    BufferPool pool(2, 16);
    Buffer first = pool.take();
    Buffer second = pool.take();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    char* const reused = first.get();

    std::future<Buffer> third = std::async(std::launch::async, [&] { return pool.take(); });
    // The third take has nothing to take while both buffers are out.
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    pool.give(std::move(first));
    Buffer taken = await(third);
    EXPECT_EQ(taken.get(), reused);

    // Both given back: the next takes hand out the same two buffers.
    char* const other = second.get();
    pool.give(std::move(second));
    pool.give(std::move(taken));
    Buffer a = pool.take();
    Buffer b = pool.take();
    EXPECT_EQ((std::set<char*>{a.get(), b.get()}), (std::set<char*>{reused, other}));
}

TEST(BufferPool, CloseWakesAWaitingTakeWithNothing)
{
    BufferPool pool(1, 16);
    Buffer only = pool.take();
    ASSERT_TRUE(only);
    std::future<Buffer> waiting = std::async(std::launch::async, [&] { return pool.take(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    pool.close();
    EXPECT_EQ(await(waiting), nullptr);
    // A closed pool hands out nothing, even with a buffer free.
    pool.give(std::move(only));
    EXPECT_EQ(pool.take(), nullptr);
}

TEST(BufferPool, ReleaseDropsTheFreeBuffersAndLetsTakesMakeThemAgain)
{
    BufferPool pool(2, 16);
    Buffer first = pool.take();
    Buffer second = pool.take();
    pool.give(std::move(first));
    pool.release();
    // One buffer was freed and one is still out: one may be made, the next
    // take waits for the one out.
    std::future<Buffer> made = std::async(std::launch::async, [&] { return pool.take(); });
    Buffer fresh = await(made);
    ASSERT_TRUE(fresh);
    std::future<Buffer> waiting = std::async(std::launch::async, [&] { return pool.take(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    char* const out = second.get();
    pool.give(std::move(second));
    EXPECT_EQ(await(waiting).get(), out);
}

} // namespace
