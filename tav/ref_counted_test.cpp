#include "tav/ref_counted.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <new>
#include <utility>
#include <vector>

// The bad_alloc test asks malloc for more than any machine has; the
// sanitizers must answer null for it as malloc does instead of aborting.
// (Visible, so that the sanitizer runtime finds it despite hidden visibility.)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace ka::tav {
namespace {

// An interface built like the library's: counting base first, then
// IInterfaceLibrary, no virtual destructor.
class ITestObject : public RefCountedInterface<ITestObject>, public IInterfaceLibrary {
public:
  virtual int Value() const = 0;

protected:
  ~ITestObject() = default;
};

class TestObject : public RefCountedImplementation<ITestObject, RefCountedThreadSafePolicy> {
public:
  TestObject(int value, int* destroyed) : value_(value), destroyed_(destroyed) {}
  ~TestObject() override { ++*destroyed_; }
  int Value() const override { return value_; }
  void* GetInterfaceLibrary() override { return nullptr; }

private:
  int value_;
  int* destroyed_;
};

TEST(RefCountedImplementationTest, CountsFromZeroAndTheLastReleaseDestroys) {
  int destroyed = 0;
  ITestObject* object = new TestObject(7, &destroyed);
  EXPECT_EQ(object->AddRef(), 1);
  EXPECT_EQ(object->AddRef(), 2);
  EXPECT_EQ(object->Release(), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(object->Value(), 7);
  EXPECT_EQ(object->Release(), 0);  // destroys through the policy's destructor
  EXPECT_EQ(destroyed, 1);
}

// The binding layout: interface (with AddRef and Release) first, then
// IInterfaceLibrary, then the policy that holds the count, one
// virtual-table pointer each.
TEST(RefCountedImplementationTest, BasesAreInTheBindingOrder) {
  int destroyed = 0;
  RefCountedPtr<ITestObject> object(new TestObject(1, &destroyed));
  auto* impl = static_cast<TestObject*>(object.Get());
  auto* start = reinterpret_cast<const char*>(impl);
  EXPECT_EQ(reinterpret_cast<const char*>(static_cast<IRefCounted*>(impl)), start);
  EXPECT_EQ(reinterpret_cast<const char*>(static_cast<ITestObject*>(impl)), start);
  EXPECT_EQ(reinterpret_cast<const char*>(static_cast<IInterfaceLibrary*>(impl)), start + sizeof(void*));
  EXPECT_EQ(reinterpret_cast<const char*>(static_cast<RefCountedThreadSafePolicy*>(impl)),
            start + 2 * sizeof(void*));
  EXPECT_EQ(object->GetInterfaceLibrary(), nullptr);
}

TEST(DLLAllocedTest, FailedAllocationThrowsBadAlloc) {
  volatile std::size_t tooMuch = SIZE_MAX;  // volatile: no compile-time size warning
  EXPECT_THROW(DLLAlloced::operator new(tooMuch), std::bad_alloc);
}

class RefCountedPtrTest : public ::testing::Test {
protected:
  // A new object with count 0.
  ITestObject* Make(int value = 0) { return new TestObject(value, &destroyed_); }
  // The current count of an object that is held elsewhere.
  static int32_t CountOf(ITestObject* object) {
    object->AddRef();
    return object->Release();
  }

  int destroyed_ = 0;
};

TEST_F(RefCountedPtrTest, IsOnePointerWide) {
  EXPECT_EQ(sizeof(RefCountedPtr<ITestObject>), sizeof(void*));
}

TEST_F(RefCountedPtrTest, ConstructionCopyAndDestructionCountReferences) {
  ITestObject* raw = Make();
  {
    RefCountedPtr<ITestObject> first(raw);
    EXPECT_EQ(CountOf(raw), 1);
    {
      RefCountedPtr<ITestObject> copy(first);
      EXPECT_EQ(CountOf(raw), 2);
      EXPECT_EQ(copy, first);
      EXPECT_EQ(copy.Get(), raw);
    }
    EXPECT_EQ(CountOf(raw), 1);
    RefCountedPtr<ITestObject> moved(std::move(first));
    EXPECT_EQ(first.Get(), nullptr);  // NOLINT(bugprone-use-after-move): the contract
    EXPECT_EQ(CountOf(raw), 1);
    EXPECT_EQ(destroyed_, 0);
  }
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(RefCountedPtrTest, NullPointersCountNothing) {
  RefCountedPtr<ITestObject> empty;
  RefCountedPtr<ITestObject> fromNull(nullptr);
  RefCountedPtr<ITestObject> copy(empty);
  EXPECT_FALSE(empty);
  EXPECT_TRUE(copy == nullptr);
  copy = empty;
  empty = nullptr;
  EXPECT_EQ(empty.Get(), nullptr);
}

TEST_F(RefCountedPtrTest, AssignmentTakesTheNewReferenceBeforeReleasingTheOld) {
  ITestObject* a = Make(1);
  ITestObject* b = Make(2);
  RefCountedPtr<ITestObject> holder(a);
  holder = b;
  EXPECT_EQ(destroyed_, 1);  // a had no other reference
  EXPECT_EQ(CountOf(b), 1);

  // The only reference assigned to itself, as a pointer and as a smart
  // pointer: the object must survive both.
  holder = holder.Get();
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(holder->Value(), 2);
  RefCountedPtr<ITestObject>& alias = holder;
  holder = alias;
  holder = std::move(alias);
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(CountOf(b), 1);

  holder = nullptr;
  EXPECT_EQ(destroyed_, 2);
}

TEST_F(RefCountedPtrTest, MoveAssignmentTransfersTheReference) {
  ITestObject* a = Make(1);
  ITestObject* b = Make(2);
  RefCountedPtr<ITestObject> target(a);
  RefCountedPtr<ITestObject> source(b);
  target = std::move(source);
  EXPECT_EQ(destroyed_, 1);  // a released
  EXPECT_EQ(source.Get(), nullptr);  // NOLINT(bugprone-use-after-move): the contract
  EXPECT_EQ(CountOf(b), 1);
}

TEST_F(RefCountedPtrTest, ComparingWithAPlainPointerDoesNotCount) {
  ITestObject* raw = Make();
  RefCountedPtr<ITestObject> holder(raw);
  ITestObject* uncounted = Make();  // count 0: a temporary reference would destroy it
  EXPECT_TRUE(holder == raw);
  EXPECT_TRUE(raw == holder);
  EXPECT_TRUE(holder != uncounted);
  EXPECT_TRUE(uncounted != holder);
  EXPECT_FALSE(holder == uncounted);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_EQ(CountOf(raw), 1);
  RefCountedPtr<ITestObject> release(uncounted);
}

TEST_F(RefCountedPtrTest, DetachHandsOverTheReference) {
  ITestObject* raw = Make();
  RefCountedPtr<ITestObject> holder(raw);
  ITestObject* detached = holder.Detach();
  EXPECT_EQ(detached, raw);
  EXPECT_FALSE(holder);
  EXPECT_EQ(CountOf(raw), 1);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_EQ(detached->Release(), 0);
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(RefCountedPtrTest, ElementsOfAGrowingVectorKeepTheirReferences) {
  std::vector<RefCountedPtr<ITestObject>> list;
  for (int i = 0; i < 50; ++i) list.emplace_back(Make(i));
  std::vector<RefCountedPtr<ITestObject>> copy = list;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(CountOf(list[i].Get()), 2);
  list.clear();
  EXPECT_EQ(destroyed_, 0);
  copy.clear();
  EXPECT_EQ(destroyed_, 50);
}

}  // namespace
}  // namespace ka::tav
