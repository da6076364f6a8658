// The C interface's handle table: what a handle may stand for and when it stops standing for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "handle_table.h"

namespace {

using provcall::CallHold;
using provcall::Entry;
using provcall::Handle;
using provcall::HandleTable;
using provcall::Kind;

int a, b, c, d;  // stand-ins for objects: only their addresses matter

TEST(HandleTable, AHandleFindsOnlyItsObjectOfItsKindInItsContext) {
  HandleTable t;
  const Handle ctx1 = t.AddContext(&a, 0);
  const Handle ctx2 = t.AddContext(&b, 0);
  const Handle key1 = t.AddObject(ctx1, &c, &c, Kind::Key);
  const Handle hash2 = t.AddObject(ctx2, &d, &d, Kind::Hash);
  ASSERT_NE(ctx1, 0u);
  ASSERT_NE(key1, 0u);
  ASSERT_NE(hash2, 0u);

  struct Case {
    const char* what;
    Handle handle;
    Kind kind;
    Handle context;
    bool found;
  } cases[] = {
      {"the key in its context", key1, Kind::Key, ctx1, true},
      {"the key, any kind", key1, Kind::Any, ctx1, true},
      {"the key, any context", key1, Kind::Key, 0, true},
      {"the key where a hash is expected", key1, Kind::Hash, ctx1, false},
      {"the key in another context", key1, Kind::Key, ctx2, false},
      {"another context's hash", hash2, Kind::Hash, ctx1, false},
      {"null", 0, Kind::Any, 0, false},
      {"made up", 0x12345678, Kind::Any, 0, false},
      {"one past the last", hash2 + 1, Kind::Any, 0, false},
      {"a context as a context", ctx1, Kind::Context, 0, true},
      {"a context where a key is expected", ctx1, Kind::Key, 0, false},
  };
  for (const Case& k : cases) {
    Entry e;
    EXPECT_EQ(t.Find(k.handle, k.kind, k.context, e), k.found) << k.what;
  }
  Entry e;
  ASSERT_TRUE(t.Find(key1, Kind::Key, ctx1, e));
  EXPECT_EQ(e.object, &c);
  EXPECT_EQ(e.context, ctx1);
}

TEST(HandleTable, TheSameObjectHandedOutTwiceKeepsOneHandlePerContext) {
  HandleTable t;
  const Handle ctx = t.AddContext(&a, 0);
  const Handle first = t.AddObject(ctx, &c, &c, Kind::Tcm);
  EXPECT_EQ(t.AddObject(ctx, &c, &c, Kind::Tcm), first);
  EXPECT_NE(t.AddObject(ctx, &d, &d, Kind::Tcm), first);
  EXPECT_EQ(t.Size(), 3u);
  // The same object offered as another kind, or another pointer of the same identity, gets no
  // handle: the one it has stands for a Tcm object through that pointer only.
  EXPECT_EQ(t.AddObject(ctx, &c, &c, Kind::Key), 0u);
  EXPECT_EQ(t.AddObject(ctx, &b, &c, Kind::Tcm), 0u);
  EXPECT_EQ(t.Size(), 3u);
  Entry e;
  ASSERT_TRUE(t.Find(first, Kind::Any, ctx, e));
  EXPECT_EQ(e.kind, Kind::Tcm);
  EXPECT_EQ(e.object, &c);
}

TEST(HandleTable, ObjectsNeedALiveContextAndARealKind) {
  HandleTable t;
  const Handle ctx = t.AddContext(&a, 0);
  const Handle key = t.AddObject(ctx, &c, &c, Kind::Key);
  EXPECT_EQ(t.AddObject(key, &d, &d, Kind::Hash), 0u) << "a key is not a context";
  EXPECT_EQ(t.AddObject(0x7777, &d, &d, Kind::Hash), 0u);
  EXPECT_EQ(t.AddObject(ctx, &d, &d, Kind::Any), 0u);
  EXPECT_EQ(t.AddObject(ctx, &d, &d, Kind::Context), 0u);
  EXPECT_EQ(t.AddObject(ctx, nullptr, nullptr, Kind::Hash), 0u);
  EXPECT_EQ(t.AddContext(nullptr, 0), 0u);
  Entry e;
  EXPECT_FALSE(t.RemoveContext(key, e)) << "a key is not a context to close";
  EXPECT_TRUE(t.Find(key, Kind::Key, ctx, e));
  EXPECT_TRUE(t.Find(ctx, Kind::Context, 0, e));
}

// Two contexts: the first with a key and a hash, the second with the same key object.
struct TwoContexts {
  HandleTable t;
  const Handle ctx1 = t.AddContext(&a, 7);
  const Handle ctx2 = t.AddContext(&b, 0);
  const Handle key = t.AddObject(ctx1, &c, &c, Kind::Key);
  const Handle hash = t.AddObject(ctx1, &d, &d, Kind::Hash);
  const Handle other = t.AddObject(ctx2, &c, &c, Kind::Key);  // the same object seen from another context
};

TEST(HandleTable, ClosingAnObjectOrItsContextEndsItsHandlesAndNoOneElses) {
  TwoContexts two;
  auto& [t, ctx1, ctx2, key, hash, other] = two;
  Entry e;

  EXPECT_FALSE(t.RemoveObject(ctx2, key)) << "another context cannot close it";
  EXPECT_FALSE(t.RemoveObject(ctx1, ctx1)) << "a context is not an object";
  EXPECT_TRUE(t.RemoveObject(ctx1, key));
  EXPECT_FALSE(t.Find(key, Kind::Any, 0, e));
  EXPECT_FALSE(t.RemoveObject(ctx1, key)) << "closed twice";
  EXPECT_EQ(t.AddObject(ctx1, &c, &c, Kind::Key) == key, false) << "a closed handle is not handed out again";

  ASSERT_TRUE(t.RemoveContext(ctx1, e));
  EXPECT_EQ(e.object, &a);
  EXPECT_EQ(e.comInit, 7);
  EXPECT_FALSE(t.Find(ctx1, Kind::Any, 0, e));
  EXPECT_FALSE(t.Find(hash, Kind::Any, 0, e));
  EXPECT_FALSE(t.RemoveContext(ctx1, e));
  EXPECT_TRUE(t.Find(other, Kind::Key, ctx2, e)) << "the other context's handles live on";
  EXPECT_TRUE(t.Find(ctx2, Kind::Context, 0, e));
  EXPECT_EQ(t.Size(), 2u);
}

TEST(HandleTable, HandlesAreNeverZeroOrSmallIntegers) {
  HandleTable t;
  const Handle ctx = t.AddContext(&a, 0);
  std::vector<int> objects(1000);
  for (int& o : objects) {
    const Handle h = t.AddObject(ctx, &o, &o, Kind::Policy);
    ASSERT_GE(h, 0x10000u);
  }
}

// When the count of handle values comes round (after 2^32 handles, here moved there), the values
// still in use are skipped: a new handle never reaches an object that has one already. 0 and the
// small integers are never handed out, and the values closed before are free again.
TEST(HandleTable, AfterTheCountWrapsNoHandleInUseIsHandedOutAgain) {
  for (const Handle start : {0xFFFFFFFDu, 0xFFFFFFFFu}) {
    HandleTable t;
    const Handle ctx = t.AddContext(&a, 0);
    const Handle kept = t.AddObject(ctx, &c, &c, Kind::Key);
    const Handle closed = t.AddObject(ctx, &d, &d, Kind::Hash);
    ASSERT_TRUE(t.RemoveObject(ctx, closed));
    t.SetNextValueForTesting(start);

    std::vector<int> objects(8);
    std::set<Handle> handedOut{ctx, kept};
    bool cameRound = false;
    for (int& o : objects) {
      const Handle h = t.AddObject(ctx, &o, &o, Kind::Policy);
      ASSERT_NE(h, 0u) << std::hex << start;
      EXPECT_GE(h, 0x10000u) << std::hex << start << ": a small integer";
      EXPECT_TRUE(handedOut.insert(h).second) << std::hex << start << ": " << h << " handed out twice";
      cameRound = cameRound || h < start;
      Entry e;
      ASSERT_TRUE(t.Find(h, Kind::Policy, ctx, e)) << std::hex << h;
      EXPECT_EQ(e.object, &o) << std::hex << h;
    }
    EXPECT_TRUE(cameRound) << std::hex << start << ": the count never wrapped";
    EXPECT_TRUE(handedOut.count(closed)) << std::hex << start << ": a closed value is free again";

    Entry e;
    ASSERT_TRUE(t.Find(ctx, Kind::Context, 0, e));
    EXPECT_EQ(e.object, &a) << "the context still reaches its own object";
    ASSERT_TRUE(t.Find(kept, Kind::Key, ctx, e));
    EXPECT_EQ(e.object, &c) << "the key still reaches its own object";
    EXPECT_EQ(t.Size(), 2u + objects.size());
  }
}

// A counted hand-out makes its thread a holder of the handle, once however often it takes it; a
// holder's close lets go of its thread's hold while another thread holds the handle. A thread
// that holds nothing, the last holder, and any thread of a handle never handed out counted close
// it for all, as one thread always did. Hand-outs not counted (a policy asked of its key, the TCM
// object) make no holder, and a holder cannot let go for another context.
TEST(HandleTable, EachThreadACountedHandOutWentToHoldsTheHandle) {
  constexpr provcall::ThreadId one = 11, two = 22, three = 33;
  HandleTable t;
  const Handle ctx = t.AddContext(&a, 0);
  const Handle ctx2 = t.AddContext(&b, 0);
  const Handle key = t.AddObject(ctx, &c, &c, Kind::Key, one);
  ASSERT_EQ(t.AddObject(ctx, &c, &c, Kind::Key, one), key) << "the same thread again";
  ASSERT_EQ(t.AddObject(ctx, &c, &c, Kind::Key, two), key);
  ASSERT_EQ(t.AddObject(ctx, &c, &c, Kind::Key), key) << "a hand-out not counted";
  const Handle tcm = t.AddObject(ctx, &d, &d, Kind::Tcm);
  ASSERT_EQ(t.AddObject(ctx, &d, &d, Kind::Tcm), tcm);

  EXPECT_FALSE(t.DropHolder(ctx2, key, one)) << "another context's";
  EXPECT_FALSE(t.DropHolder(ctx, ctx, one)) << "a context";
  EXPECT_FALSE(t.DropHolder(ctx, tcm, one)) << "handed out twice, counted never: no holder";
  EXPECT_FALSE(t.DropHolder(ctx, key, three)) << "a thread that holds nothing closes it";
  EXPECT_TRUE(t.DropHolder(ctx, key, one)) << "the second thread still holds it";
  EXPECT_FALSE(t.DropHolder(ctx, key, one)) << "the first let go already";
  Entry e;
  EXPECT_TRUE(t.Find(key, Kind::Key, ctx, e)) << "letting go is not closing";
  EXPECT_FALSE(t.DropHolder(ctx, key, two)) << "the last holder";
  EXPECT_FALSE(t.DropHolder(ctx, key, two)) << "stays the last until it closed it";
  t.AddObject(ctx, &c, &c, Kind::Key, one);
  t.AddObject(ctx, &c, &c, Kind::Key, two);
  ASSERT_TRUE(t.RemoveObject(ctx, key));
  EXPECT_FALSE(t.DropHolder(ctx, key, one)) << "closed";
  const Handle again = t.AddObject(ctx, &c, &c, Kind::Key, one);
  EXPECT_NE(again, key);
  t.AddObject(ctx, &c, &c, Kind::Key, two);
  EXPECT_TRUE(t.DropHolder(ctx, again, two)) << "a new handle's holders are its own";
}

// A key's loads are held per thread in the same way: while another thread holds a load, an
// unload lets go of the caller's own; one thread's loads end with its first unload.
TEST(HandleTable, EachThreadThatLoadedTheKeyHoldsALoad) {
  constexpr provcall::ThreadId one = 11, two = 22, three = 33;
  HandleTable t;
  const Handle ctx = t.AddContext(&a, 0);
  const Handle key = t.AddObject(ctx, &c, &c, Kind::Key);
  EXPECT_FALSE(t.DropLoad(key, one)) << "no load held: the unload goes to the key";
  t.CountLoad(key, one);
  t.CountLoad(key, one);
  EXPECT_FALSE(t.DropLoad(key, one)) << "one thread's loads: its first unload unloads";
  t.CountLoad(key, one);
  t.CountLoad(key, two);
  EXPECT_FALSE(t.DropLoad(key, three)) << "a thread that holds no load unloads it";
  EXPECT_TRUE(t.DropLoad(key, one)) << "the second thread holds a load";
  EXPECT_FALSE(t.DropLoad(key, one));
  EXPECT_FALSE(t.DropLoad(key, two)) << "the last load";
  t.CountLoad(ctx, one);  // a context has no loads
  EXPECT_FALSE(t.DropLoad(ctx, one));
  t.CountLoad(key, one);
  t.CountLoad(key, two);
  ASSERT_TRUE(t.RemoveObject(ctx, key));
  EXPECT_FALSE(t.DropLoad(key, one)) << "closed";
}

// A context and its objects share one call lock, another context has its own, and a handle that
// is gone has none; the lock outlives the context for whoever still holds it.
TEST(HandleTable, AContextAndItsObjectsShareOneCallLock) {
  TwoContexts two;
  auto& [t, ctx1, ctx2, key, hash, other] = two;
  const provcall::CallLock lock = t.LockOf(ctx1);
  ASSERT_TRUE(lock);
  EXPECT_EQ(t.LockOf(key), lock);
  EXPECT_EQ(t.LockOf(hash), lock);
  EXPECT_NE(t.LockOf(ctx2), lock);
  EXPECT_EQ(t.LockOf(other), t.LockOf(ctx2));
  EXPECT_FALSE(t.LockOf(0));
  EXPECT_FALSE(t.LockOf(0x7777));
  ASSERT_TRUE(t.RemoveObject(ctx1, hash));
  EXPECT_FALSE(t.LockOf(hash));
  Entry e;
  ASSERT_TRUE(t.RemoveContext(ctx1, e));
  EXPECT_FALSE(t.LockOf(ctx1));
  EXPECT_FALSE(t.LockOf(key));
  std::lock_guard<std::recursive_mutex> still(*lock);
}

// Threads calling through a context's object handles while another thread closes the objects and
// then the context: a call that holds its context's lock finds its object alive for the whole
// call, and a call that comes after the close finds no handle. The closer marks each object dead
// while it holds the lock, as a close destroys it.
TEST(HandleTable, ACallHoldingTheLockNeverSeesItsObjectClosed) {
  for (int round = 0; round < 5; ++round) {
    HandleTable t;
    std::vector<int> alive(16, 1);  // the objects: 1 while not closed
    const Handle ctx = t.AddContext(&a, 0);
    std::vector<Handle> handles;
    for (int& o : alive) handles.push_back(t.AddObject(ctx, &o, &o, Kind::Key));
    std::atomic<int> usedDead{0};
    std::atomic<bool> go{false};
    auto caller = [&](size_t first) {
      while (!go) std::this_thread::yield();
      for (size_t i = first; t.LockOf(ctx); i = (i + 1) % handles.size()) {  // until the context is gone
        {
          CallHold hold;
          Entry e;
          if (hold.Take(t, handles[i]) && t.Find(handles[i], Kind::Key, ctx, e)) {
            for (int k = 0; k < 20; ++k) {  // a call that takes a while
              usedDead += *static_cast<int*>(e.object) == 0;
              std::this_thread::yield();
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // the closer's turn too
      }
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 3; ++i) threads.emplace_back(caller, i * 5);
    go = true;
    for (size_t i = 0; i < handles.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // calls in between
      CallHold hold;
      EXPECT_TRUE(hold.Take(t, ctx));
      EXPECT_TRUE(t.RemoveObject(ctx, handles[i]));
      alive[i] = 0;
    }
    {
      CallHold hold;
      EXPECT_TRUE(hold.Take(t, ctx));
      Entry e;
      EXPECT_TRUE(t.RemoveContext(ctx, e));
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(usedDead.load(), 0) << "a call used an object closed under it";
    CallHold late;
    EXPECT_FALSE(late.Take(t, handles[0]));
    EXPECT_FALSE(late.Take(t, ctx));
  }
}

}  // namespace
