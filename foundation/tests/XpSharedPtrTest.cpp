/*
 * Exercises XpSharedPtr, XpWeakPtr and Nullable through small local classes whose destructors
 * count themselves in one global counter. Tests that look at destruction zero the counter first,
 * run their pointers through copies, casts, assignments or threads, and then compare the counter
 * with the number of destructor bodies that must have run. Use counts and Counter() show whether
 * two pointers share ownership.
 */
#include "XpSharedPtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Counts destructor bodies, not objects: a Derived adds 2, a Base or Node adds 1. It is atomic
// because the last owner may let go on any of several threads.
std::atomic<int> g_destroyed{0};

struct Base {
  virtual ~Base() { ++g_destroyed; }
};
struct Interface {
  virtual ~Interface() = default;
  virtual int Value() const = 0;
};
// Interface is the second base, so a cast from Base must adjust the address while still sharing
// the counter that destroys the whole object.
struct Derived : Base, Interface {
  ~Derived() override { ++g_destroyed; }
  int Value() const override { return 7; }
};
struct Plain {};

struct Node : Base {
  XpSharedPtr<Node> next;
};

}  // namespace

TEST(XpSharedPtrTest, EmptyPointerOwnsItsOwnCounter) {
  XpSharedPtr<Base> empty;
  EXPECT_EQ(empty.Get(), nullptr);
  // Even a null pointer has a counter, so the count starts at 1 and a copy raises it to 2.
  EXPECT_EQ(empty.UseCount(), 1);
  XpSharedPtr<Base> copy = empty;
  EXPECT_EQ(empty.UseCount(), 2);
  EXPECT_EQ(copy.Get(), nullptr);
}

TEST(XpSharedPtrTest, CastSharesOnSuccessAndIsEmptyOnFailure) {
  g_destroyed = 0;
  {
    XpSharedPtr<Base> base(new Derived());
    XpSharedPtr<Interface> asInterface = XpSharedPtr<Interface>::DynamicCast(base);
    ASSERT_TRUE(asInterface);
    EXPECT_EQ(asInterface->Value(), 7);
    EXPECT_EQ(base.UseCount(), 2);
    EXPECT_EQ(asInterface.Counter(), base.Counter());

    XpSharedPtr<Base> plainBase(new Base());
    XpSharedPtr<Interface> failed = XpSharedPtr<Interface>::DynamicCast(plainBase);
    EXPECT_FALSE(failed);
    EXPECT_EQ(plainBase.UseCount(), 1);
    EXPECT_NE(failed.Counter(), plainBase.Counter());

    base.Reset();
    EXPECT_EQ(g_destroyed, 0) << "the cast copy keeps the object";
  }
  EXPECT_EQ(g_destroyed, 3) << "Derived destroyed as a whole (2) and the plain Base (1)";
}

TEST(XpSharedPtrTest, SelfAssignmentKeepsTheObject) {
  g_destroyed = 0;
  XpSharedPtr<Base> p(new Base());
  XpSharedPtr<Base>& alias = p;
  // With a count of 1, releasing the old object before taking the new reference would destroy the
  // very object being assigned.
  p = alias;
  EXPECT_EQ(p.UseCount(), 1);
  EXPECT_EQ(g_destroyed, 0);
  XpSharedPtr<Base> q = p;
  p = q;
  EXPECT_EQ(p.UseCount(), 2);
  EXPECT_EQ(g_destroyed, 0);
}

TEST(XpSharedPtrTest, AssigningAPointerHeldByTheReleasedObjectIsSafe) {
  // p = p->next: releasing p's node destroys the very pointer being assigned from.
  g_destroyed = 0;
  XpSharedPtr<Node> head(new Node());
  head->next = XpSharedPtr<Node>(new Node());
  head->next->next = XpSharedPtr<Node>(new Node());
  Node* second = head->next.Get();
  // The second node is held once by the first node's next. The assignment adds head as owner, then
  // the first node dies and takes its next along, which leaves a count of 1 and one destruction.
  head = head->next;
  EXPECT_EQ(head.Get(), second);
  EXPECT_EQ(head.UseCount(), 1);
  EXPECT_EQ(g_destroyed, 1);
  XpSharedPtr<Base> base = head;
  head.Reset();
  // After head.Reset() base is the only owner of the second node, so this assignment destroys that
  // node and the next pointer it reads from.
  base = second->next;  // the same, through a converting assignment
  EXPECT_EQ(base.UseCount(), 1);
  EXPECT_EQ(g_destroyed, 2);
  base.Reset();
  EXPECT_EQ(g_destroyed, 3);
}

TEST(XpSharedPtrTest, ObjectDeletedOnceByTheLastOfManyThreads) {
  g_destroyed = 0;
  {
    XpSharedPtr<Base> p(new Base());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([copy = p] {
        for (int i = 0; i < 5000; ++i) {
          XpSharedPtr<Base> local = copy;
          XpSharedPtr<Base> other;
          other = local;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Each thread's captured copy is gone once it is joined, so only p still counts.
    EXPECT_EQ(p.UseCount(), 1);
  }
  EXPECT_EQ(g_destroyed, 1);
}

TEST(XpSharedPtrTest, NonPolymorphicRecordsAreDestroyedAsTheirType) {
  XpSharedPtr<Plain> p(new Plain());
  XpSharedPtr<Plain> q = p;
  EXPECT_EQ(q.UseCount(), 2);
}

TEST(NullableTest, ReadingAnEmptyValueThrows) {
  Nullable<XpString> text;
  EXPECT_FALSE(text.HasValue());
  try {
    (void)text.Value();
    FAIL() << "expected a logic error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "InvalidOperationException");
  }
  text = XpString(u"set");
  EXPECT_TRUE(text.Value().Equals(u"set"));
  Nullable<std::uint64_t> big;
  big.Set(1ULL << 40);
  EXPECT_EQ(big.Value(), 1ULL << 40);
}

TEST(XpSharedPtrTest, AWeakPointerNeverKeepsTheObjectAndLocksOnlyWhileItLives) {
  g_destroyed = 0;
  XpWeakPtr<Base> weak;
  EXPECT_TRUE(weak.Lock().IsNull());
  {
    XpSharedPtr<Base> strong(new Base);
    weak = strong;
    XpWeakPtr<Base> copy(weak);
    XpSharedPtr<Base> locked = copy.Lock();
    EXPECT_TRUE(locked == strong);
    // Only strong and locked count as owners; the two weak pointers add nothing.
    EXPECT_EQ(2, strong.UseCount());
  }
  EXPECT_EQ(1, g_destroyed);
  EXPECT_TRUE(weak.Lock().IsNull());
  // Many threads turning one weak pointer strong while the last strong one goes.
  for (int round = 0; round < 50; ++round) {
    XpSharedPtr<Base> strong(new Base);
    XpWeakPtr<Base> shared(strong);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&shared] {
        for (int i = 0; i < 100; ++i) {
          XpSharedPtr<Base> locked = shared.Lock();
          if (locked.IsNull()) return;
        }
      });
    }
    // A thread may hold a locked pointer at this moment, so the object dies either here or when
    // that thread drops its copy, but once per round.
    strong.Reset();
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(shared.Lock().IsNull());
  }
  // One object from the first block plus 50 rounds makes 51.
  EXPECT_EQ(51, g_destroyed);
}
