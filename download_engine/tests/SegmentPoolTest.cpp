// Segments and the segment pool.
#include <gtest/gtest.h>

#include <cstring>

#include "download_engine/DLESegmentMemoryPool.h"
#include "download_engine/DataSegment.h"

TEST(Segments, RangesAndBuffers) {
    DataSegment empty(0, 0, 0);
    EXPECT_EQ(empty.endOffset, 0u);
    EXPECT_TRUE(empty.allocateSegmentBuffer(0));
    EXPECT_NE(empty.data(), nullptr);
    EXPECT_EQ(empty.bufferSize(), 0u);

    DataSegment segment(4096, 100, 3);
    EXPECT_EQ(segment.endOffset, 4195u);
    ASSERT_TRUE(segment.allocateSegmentBuffer());
    EXPECT_EQ(segment.bufferSize(), 100u);
    std::memcpy(segment.data(), "abc", 3);
    unsigned char* first = segment.data();
    EXPECT_TRUE(segment.allocateSegmentBuffer(500));  // already there: kept with its bytes
    EXPECT_EQ(segment.data(), first);
    EXPECT_EQ(std::memcmp(segment.data(), "abc", 3), 0);

    segment.bytesDone = 40;
    segment.init(8192, 50, 4);  // the range changes; buffer and progress stay
    EXPECT_EQ(segment.endOffset, 8241u);
    EXPECT_EQ(segment.bytesDone, 40u);
    EXPECT_EQ(segment.data(), first);
    segment.resetSegmentInfo();
    EXPECT_EQ(segment.bytesDone, 0u);
    EXPECT_NE(segment.data(), nullptr);
    segment.resetSegment();
    EXPECT_EQ(segment.data(), nullptr);
}

TEST(SegmentPool, SlotsAndGrowth) {
    DLESegmentMemoryPool pool;
    DataSegment* segment = nullptr;
    EXPECT_FALSE(pool.createNextSegmentInPool(0, &segment));  // a pool of 0 slots cannot double
    EXPECT_FALSE(pool.createAndGetSegmentFromPool(0, &segment));

    ASSERT_TRUE(pool.reserveSize(3));
    EXPECT_FALSE(pool.createAndGetSegmentFromPool(3, &segment));
    EXPECT_FALSE(pool.createAndGetSegmentFromPool(1, nullptr));
    EXPECT_FALSE(pool.freeSegmentInPool(3));
    ASSERT_TRUE(pool.createAndGetSegmentFromPool(1, &segment));
    EXPECT_EQ(segment->size + segment->index + segment->startOffset, 0u);  // empty: the caller sets the range
    segment->init(100, 10, 1);
    ASSERT_TRUE(segment->allocateSegmentBuffer());
    DataSegment* replaced = nullptr;
    ASSERT_TRUE(pool.createAndGetSegmentFromPool(1, &replaced));  // the old segment is deleted
    EXPECT_EQ(pool.segmentAt(1), replaced);
    EXPECT_EQ(replaced->data(), nullptr);

    // A whole-file download grows the pool as its stream goes on: 1, 2, 4, 8 slots.
    ASSERT_TRUE(pool.reserveSize(1));
    EXPECT_EQ(pool.segmentAt(1), nullptr);  // reserving again starts from empty slots
    std::vector<uint64_t> sizes;
    for (uint64_t i = 0; i < 5; ++i) {
        DataSegment* next = nullptr;
        ASSERT_TRUE(pool.createNextSegmentInPool(i, &next));
        next->init(i * 10, 10, i);
        sizes.push_back(pool.slotCount());
    }
    EXPECT_EQ(sizes, (std::vector<uint64_t>{1, 2, 4, 4, 8}));
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(pool.segmentAt(i)->index, i);  // growth keeps the segments
    EXPECT_FALSE(pool.createNextSegmentInPool(20, &segment));  // one doubling is not enough

    EXPECT_TRUE(pool.freeSegmentInPool(2));
    EXPECT_EQ(pool.segmentAt(2), nullptr);
    EXPECT_TRUE(pool.freeSegmentInPool(2));
    pool.freeAllAvailableSegment();
    EXPECT_EQ(pool.slotCount(), 0u);
}
