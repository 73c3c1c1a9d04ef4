// The kv example's store against the allocator: what it counts for its
// entries must be what malloc really handed out for them, so that
// --max-memory bounds the memory and not only the keys' and values' bytes.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "kv_channel.h"

namespace {

// Bytes malloc has handed out and not had back, as the allocator counts
// them (its chunk sizes, headers included), mapped chunks too.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A value as the server reads one: reserved for its announced length, then
// filled.
std::string value_of(std::size_t n) {
  std::string v;
  v.reserve(n);
  v.append(n, 'v');
  return v;
}

std::string key_of(std::size_t size, std::size_t i) {
  std::string k = std::to_string(i);
  return std::string(size - k.size(), 'k') + k;
}

struct entry_shape {
  std::size_t key_size;
  std::size_t value_size;
  std::size_t count;
};

TEST(KvStore, CountsWhatTheAllocatorHandsOutForItsEntries) {
  // Around the points where a string leaves its inline storage (15) and
  // where reserve() rounds up (30), and large ones.
  const std::vector<entry_shape> shapes = {
      {7, 0, 20000},  {7, 15, 20000},   {7, 16, 20000},    {7, 29, 20000},
      {7, 30, 20000}, {16, 100, 10000}, {250, 4096, 2000}, {20, 1 << 20, 20},
  };
  for (const entry_shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.key_size) + "-byte keys, " +
                 std::to_string(shape.value_size) + "-byte values");
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < shape.count; ++i) keys.push_back(key_of(shape.key_size, i));
    kv::store data(std::size_t{1} << 40);
    const std::size_t before = heap_in_use();
    for (const std::string& k : keys) {
      const std::size_t claim =
          kv::store::entry_bytes(k.size(), kv::reserved_capacity(shape.value_size));
      ASSERT_TRUE(data.reserve(claim));
      data.put(k, value_of(shape.value_size), claim);
    }
    const std::size_t used = heap_in_use() - before;
    if (used == 0) GTEST_SKIP() << "this allocator does not count (a sanitizer's?)";
    const double per_entry = static_cast<double>(used) / static_cast<double>(shape.count);
    const double counted = static_cast<double>(data.bytes()) / static_cast<double>(shape.count);
    // Exact but for the allocator's own bookkeeping now and then (a new
    // arena page, say): within a percent.
    EXPECT_NEAR(per_entry, counted, per_entry / 100);
    std::printf("%zu-byte keys, %zu-byte values: %.1f bytes allocated per entry, %.1f counted\n",
                shape.key_size, shape.value_size, per_entry, counted);
    EXPECT_EQ(shape.count *
                  kv::store::entry_bytes(shape.key_size, kv::reserved_capacity(shape.value_size)),
              data.bytes());
    data.clear();
    EXPECT_EQ(0u, data.bytes());
  }
}

TEST(KvStore, AValueCountsUntilItsLastUserIsDone) {
  kv::store data(100000);
  ASSERT_TRUE(data.put("a", value_of(1000)));
  const std::size_t one = data.bytes();
  EXPECT_EQ(kv::store::entry_bytes(1, 1000), one);
  // A reply still sending the value holds it: replacing it or deleting the
  // key does not give its bytes back yet.
  kv::store::value sending = data.get("a");
  ASSERT_TRUE(data.put("a", value_of(1000)));
  const std::size_t replaced = data.bytes();
  EXPECT_TRUE(data.erase("a"));
  const std::size_t held = data.bytes();  // the old value alone
  EXPECT_GT(held, 1000u);
  EXPECT_LT(held, one);
  EXPECT_EQ(one + held, replaced);
  sending.reset();
  EXPECT_EQ(0u, data.bytes());
}

TEST(KvStore, RefusesWhatDoesNotFitAndKeepsItsCount) {
  const std::size_t entry = kv::store::entry_bytes(3, 15);
  kv::store data(2 * entry);
  EXPECT_TRUE(data.put("one", "1"));
  EXPECT_TRUE(data.reserve(entry));    // a value being read
  EXPECT_FALSE(data.put("two", "2"));  // full: the claim counts
  EXPECT_EQ(2 * entry, data.bytes());
  data.release(entry);  // its client went away
  EXPECT_TRUE(data.put("two", "2"));
  EXPECT_FALSE(data.reserve(1));
  EXPECT_EQ(0u, data.free_bytes());
  EXPECT_TRUE(data.erase("one"));
  EXPECT_EQ(entry, data.free_bytes());
}

}  // namespace
