// The handle table alone: numbers are drawn, never 0, never reused while in use; lookups need the
// right kind, context and owner; a context's release drops what belongs to it.
#include "bridgesvc/handle_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <vector>

namespace {

using bridgesvc::HandleKind;
using bridgesvc::HandleTable;

// A source that plays back a script, then fails.
HandleTable::RandomSource Script(std::deque<std::uint32_t> values) {
  // The queue sits behind a shared_ptr, so every copy of the returned function consumes the same
  // script.
  auto shared = std::make_shared<std::deque<std::uint32_t>>(std::move(values));
  return [shared](std::uint32_t& out) {
    if (shared->empty()) return false;
    out = shared->front();
    shared->pop_front();
    return true;
  };
}

// mt19937 never fails, but it may give 0 or a repeat, which Add skips like any other draw.
HandleTable::RandomSource Seeded(unsigned seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine](std::uint32_t& out) {
    out = (*engine)();
    return true;
  };
}

TEST(HandleTable, NumbersAreTheSourcesSkippingZeroAndNumbersInUse) {
  // Context takes 0x1234. Key draws 0 (skipped) and 0x1234 (in use, skipped), then 0xCAFEF00D.
  // Hash takes 0xFFFFFFFF. The fourth Add finds the script empty, and the source's failure gives
  // 0.
  HandleTable t(Script({0x1234, 0, 0x1234, 0xCAFEF00D, 0xFFFFFFFF}));
  EXPECT_EQ(t.Add(HandleKind::Context, 0x7FF000001000ull, 0, 0, 1), 0x1234u);
  EXPECT_EQ(t.Add(HandleKind::Key, 0x7FF000002000ull, 0x1234, 0, 1), 0xCAFEF00Du) << "0 and a number in use are skipped";
  EXPECT_EQ(t.Add(HandleKind::Hash, 0x7FF000003000ull, 0x1234, 0, 1), 0xFFFFFFFFu);
  EXPECT_EQ(t.Add(HandleKind::Hash, 1, 0x1234, 0, 1), 0u) << "a failing source gives no handle";
  EXPECT_EQ(t.Size(), 3u);
  std::uint64_t p = 0;
  ASSERT_TRUE(t.Find(0xCAFEF00D, HandleKind::Key, 0x1234, 0, p));
  EXPECT_EQ(p, 0x7FF000002000ull) << "the full 64-bit provider value comes back";
}

TEST(HandleTable, LookupsNeedKindContextAndOwner) {
  // Owners 7 and 8 are both clients of user 1; only 7 gets the key 30 and the hash 40, both under
  // context 10.
  HandleTable t(Script({10, 20, 30, 40}));
  ASSERT_EQ(t.Add(HandleKind::Context, 0xA, 0, 7, 1), 10u);
  ASSERT_EQ(t.Add(HandleKind::Context, 0xB, 0, 8, 1), 20u);
  ASSERT_EQ(t.Add(HandleKind::Key, 0xC, 10, 7, 1), 30u);
  ASSERT_EQ(t.Add(HandleKind::Hash, 0xD, 10, 7, 1), 40u);
  struct Case {
    std::uint32_t client;
    HandleKind kind;
    std::uint32_t context, owner;
    bool found;
  };
  // Each false case fails one check of Lookup. 10 is asked for by owner 8. 30 is asked for as a
  // hash or a context. 30 is asked for under context 20 or by owner 8. 41 and 0 were never drawn.
  const Case cases[] = {
      {10, HandleKind::Context, 0, 7, true},   {10, HandleKind::Context, 0, 8, false},  // another owner
      {20, HandleKind::Context, 0, 8, true},   {30, HandleKind::Key, 10, 7, true},
      {30, HandleKind::Hash, 10, 7, false},    // a key is no hash
      {30, HandleKind::Key, 20, 8, false},     // not under another context
      {30, HandleKind::Key, 10, 8, false},     {40, HandleKind::Hash, 10, 7, true},
      {41, HandleKind::Hash, 10, 7, false},    // never handed out
      {0, HandleKind::Context, 0, 7, false},   {30, HandleKind::Context, 0, 7, false},
  };
  for (const auto& c : cases) {
    std::uint64_t p = 0;
    EXPECT_EQ(t.Find(c.client, c.kind, c.context, c.owner, p), c.found) << c.client << " under " << c.context;
  }
  // All three are refused before any draw: the first by the owner check on the context, the second
  // because 99 is not in the table, the third by the context/kind parity check.
  EXPECT_EQ(t.Add(HandleKind::Key, 0xE, 10, 8, 1), 0u) << "no key under another owner's context";
  EXPECT_EQ(t.Add(HandleKind::Key, 0xE, 99, 7, 1), 0u) << "no key under a context that does not exist";
  EXPECT_EQ(t.Add(HandleKind::Key, 0xE, 0, 7, 1), 0u) << "a key needs a context";
}

// 0 is an owner like any other: no entry is open to every caller.
TEST(HandleTable, AnOwnerOfZeroIsBoundLikeAnyOther) {
  HandleTable t(Script({5}));
  ASSERT_EQ(t.Add(HandleKind::Context, 0xA, 0, 0, 1), 5u);
  std::uint64_t p = 0;
  EXPECT_FALSE(t.Find(5, HandleKind::Context, 0, 1234, p));
  EXPECT_TRUE(t.Find(5, HandleKind::Context, 0, 0, p));
}

TEST(HandleTable, ReleasingAContextDropsItsKeysAndHashesOnly) {
  // Contexts are 1 and 4. Key 2 and hash 3 are under 1, and key 5 is under 4.
  HandleTable t(Script({1, 2, 3, 4, 5}));
  ASSERT_EQ(t.Add(HandleKind::Context, 0xA, 0, 0, 1), 1u);
  ASSERT_EQ(t.Add(HandleKind::Key, 0xB, 1, 0, 1), 2u);
  ASSERT_EQ(t.Add(HandleKind::Hash, 0xC, 1, 0, 1), 3u);
  ASSERT_EQ(t.Add(HandleKind::Context, 0xD, 0, 0, 1), 4u);
  ASSERT_EQ(t.Add(HandleKind::Key, 0xE, 4, 0, 1), 5u);
  EXPECT_FALSE(t.Remove(1, HandleKind::Context, 0, 0)) << "contexts go with RemoveContext";
  // Key 2 was entered under context 1, so naming context 4 does not match.
  EXPECT_FALSE(t.Remove(2, HandleKind::Key, 4, 0));
  EXPECT_TRUE(t.Remove(2, HandleKind::Key, 1, 0));
  EXPECT_FALSE(t.Remove(2, HandleKind::Key, 1, 0)) << "once";
  t.RemoveContext(3);  // a hash number is no context: nothing happens
  EXPECT_EQ(t.Size(), 4u);
  // Key 2 is already gone, so this drops 1 and 3 and leaves 4 and 5.
  t.RemoveContext(1);
  EXPECT_EQ(t.Size(), 2u);
  std::uint64_t p = 0;
  EXPECT_FALSE(t.Find(3, HandleKind::Hash, 1, 0, p));
  EXPECT_TRUE(t.Find(5, HandleKind::Key, 4, 0, p));
  EXPECT_EQ(p, 0xEu);
}

TEST(HandleTable, ALimitRefusesNewEntries) {
  // Only the table limit of 3 is set; the default owner and user limits are far larger, so the
  // table limit is the one that refuses.
  HandleTable t(Seeded(1), 3);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 3; ++i) seen.insert(t.Add(HandleKind::Context, i + 1, 0, 0, 1));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.count(0), 0u);
  EXPECT_EQ(t.Add(HandleKind::Context, 9, 0, 0, 1), 0u);
  // Removes whichever number is smallest; any of the three would free the one slot.
  t.RemoveContext(*seen.begin());
  EXPECT_NE(t.Add(HandleKind::Context, 9, 0, 0, 1), 0u) << "room again after a release";
}

// One client that makes handles in a loop fills its own share, not the table: the others still
// get theirs, and its releases give it room again.
TEST(HandleTable, EachOwnerHasAShareOfTheTable) {
  // Table limit 10, owner limit 4. Owner 7 gets its context and 3 keys. The other 7 keys are
  // refused at OwnerSize 4, even though the table holds only 4 of 10.
  HandleTable t(Seeded(2), 10, 4);
  std::uint32_t greedy = t.Add(HandleKind::Context, 1, 0, 7, 1);
  ASSERT_NE(greedy, 0u);
  std::vector<std::uint32_t> keys;
  for (int i = 0; i < 10; ++i) {
    const std::uint32_t k = t.Add(HandleKind::Key, 100 + i, greedy, 7, 1);
    if (k) keys.push_back(k);
  }
  EXPECT_EQ(keys.size(), 3u) << "context and keys: four entries";
  EXPECT_EQ(t.OwnerSize(7), 4u);
  EXPECT_NE(t.Add(HandleKind::Context, 2, 0, 8, 1), 0u) << "another owner still has room";
  // Dropping a key takes owner 7 back to 3, so exactly one more key fits.
  ASSERT_TRUE(t.Remove(keys[0], HandleKind::Key, greedy, 7));
  EXPECT_NE(t.Add(HandleKind::Key, 200, greedy, 7, 1), 0u) << "room again after a release";
  EXPECT_EQ(t.Add(HandleKind::Key, 201, greedy, 7, 1), 0u);
}

// Any number of clients of one user fill that user's share, not the table: a client of another
// user still gets its handles; and each of them is still bound by its own share.
TEST(HandleTable, TheClientsOfOneUserTogetherHaveTheUsersShare) {
  // Table 20, owner 4, user 10. Owner 100 makes 4 entries and owner 101 makes 4, for 8. Owner 102
  // makes a context and one key, for 10. The user's share is then full, so owners 103 to 116 are
  // refused their contexts.
  HandleTable t(Seeded(4), 20, 4, 10);
  constexpr std::uint32_t kGreedyUser = 1, kOtherUser = 2;
  size_t made = 0;
  for (std::uint32_t owner = 100; owner < 117; ++owner) {  // seventeen processes
    const std::uint32_t context = t.Add(HandleKind::Context, owner, 0, owner, kGreedyUser);
    if (!context) continue;
    ++made;
    // A refused key returns 0 and is not counted.
    for (int i = 0; i < 8; ++i) made += t.Add(HandleKind::Key, i, context, owner, kGreedyUser) ? 1 : 0;
  }
  EXPECT_EQ(made, 10u);
  EXPECT_EQ(t.UserSize(kGreedyUser), 10u);
  std::uint32_t other = t.Add(HandleKind::Context, 1, 0, 500, kOtherUser);
  ASSERT_NE(other, 0u) << "another user's client is served";
  EXPECT_NE(t.Add(HandleKind::Key, 2, other, 500, kOtherUser), 0u);
  EXPECT_EQ(t.OwnerSize(500), 2u);
  // Owner 100 held 4 of the user's 10 entries, which leaves 6.
  t.RemoveOwner(100);
  EXPECT_EQ(t.UserSize(kGreedyUser), 6u) << "counts follow the owner's drop";
  EXPECT_NE(t.Add(HandleKind::Context, 3, 0, 117, kGreedyUser), 0u) << "room for the user again";
}

TEST(HandleTable, AnEndedOwnerIsDroppedWithEverythingItHeld) {
  // Default limits. Owners 7 and 8 are both clients of user 1, so user 1 counts all six entries.
  HandleTable t(Seeded(3));
  const std::uint32_t a = t.Add(HandleKind::Context, 0xA0, 0, 7, 1);
  const std::uint32_t b = t.Add(HandleKind::Context, 0xB0, 0, 7, 1);
  const std::uint32_t other = t.Add(HandleKind::Context, 0xD0, 0, 8, 1);
  ASSERT_NE(t.Add(HandleKind::Key, 0xA1, a, 7, 1), 0u);
  ASSERT_NE(t.Add(HandleKind::Hash, 0xB1, b, 7, 1), 0u);
  const std::uint32_t otherKey = t.Add(HandleKind::Key, 0xD1, other, 8, 1);
  ASSERT_EQ(t.Size(), 6u);

  // Drops a, b, the key and the hash: four entries. Only the two contexts' provider values come
  // back.
  std::vector<std::uint64_t> contexts = t.RemoveOwner(7);
  // RemoveOwner lists contexts in the hash map's iteration order, so they are sorted before the
  // comparison.
  std::sort(contexts.begin(), contexts.end());
  EXPECT_EQ(contexts, (std::vector<std::uint64_t>{0xA0, 0xB0})) << "its contexts, for the provider to release";
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_EQ(t.OwnerSize(7), 0u);
  // The two entries left are owner 8's context and key, both under user 1.
  EXPECT_EQ(t.UserSize(1), 2u);
  std::uint64_t p = 0;
  EXPECT_FALSE(t.Find(a, HandleKind::Context, 0, 7, p));
  EXPECT_TRUE(t.Find(otherKey, HandleKind::Key, other, 8, p));
  EXPECT_TRUE(t.RemoveOwner(7).empty()) << "once";
  // Drops owner 8's context and its key. Both counts reach zero, and the holders are erased from
  // the count maps.
  t.RemoveContext(other);
  EXPECT_EQ(t.OwnerSize(8), 0u) << "counts follow every way out";
  EXPECT_EQ(t.UserSize(1), 0u);
}

}  // namespace
