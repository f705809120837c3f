/*
 * Pins down who gets called, how often and for how long, in the event dispatcher and the MTP
 * observer list, and how event arguments give up the connection keeper they carry. A recording
 * handler notes each event and then runs a callback chosen by the test, which may re-enter the
 * dispatcher, throw or block. The threaded test steps through atomic flags, so the order in which
 * they are set and awaited matters.
 */
#include "ZovEventDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "IZofDBAccessor.h"
#include "ZovDBConnectionKeeper.h"

namespace {

using namespace std::chrono_literals;

class RecordingHandler : public IZovEventHandler {
 public:
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override {
    // Recorded before the callback runs, so an event raised from inside the callback lands after
    // the one that caused it. The vector has no lock: read it when no dispatch is running on
    // another thread.
    codes.push_back(code);
    if (onEvent) onEvent(code, args);
    return 0;
  }
  std::vector<ZovEventId> codes;
  std::function<void(ZovEventId, const ZovEventArgs*)> onEvent;
};

TEST(ZovEventDispatcherTest, AHandlerAddedTwiceIsCalledOnceAndRemovedOnce) {
  ZovEventDispatcher dispatcher;
  RecordingHandler handler;
  dispatcher.AddHandler(&handler);
  dispatcher.AddHandler(&handler);
  dispatcher.DispatchEvent(ZovEventId::Activated, &ZovEmptyEventArgs());
  EXPECT_EQ(handler.codes.size(), 1u);
  dispatcher.RemoveHandler(&handler);
  // Removing a handler that is no longer registered must be harmless, while null throws.
  dispatcher.RemoveHandler(&handler);
  dispatcher.DispatchEvent(ZovEventId::Activated, &ZovEmptyEventArgs());
  EXPECT_EQ(handler.codes.size(), 1u);
  EXPECT_THROW(dispatcher.AddHandler(nullptr), std::runtime_error);
  EXPECT_THROW(dispatcher.RemoveHandler(nullptr), std::runtime_error);
}

TEST(ZovEventDispatcherTest, AHandlerRemovingItselfIsCalledForThatEventOnly) {
  ZovEventDispatcher dispatcher;
  RecordingHandler handler;
  // Removal from inside the handler's own call must not wait for that call to end, or the thread
  // would wait for itself.
  handler.onEvent = [&](ZovEventId, const ZovEventArgs*) { dispatcher.RemoveHandler(&handler); };
  dispatcher.AddHandler(&handler);
  dispatcher.DispatchEvent(ZovEventId::Deactivated, nullptr);
  dispatcher.DispatchEvent(ZovEventId::Deactivated, nullptr);
  EXPECT_EQ(handler.codes.size(), 1u);
}

TEST(ZovEventDispatcherTest, AHandlerMayRaiseAnotherEventFromInsideItsHandling) {
  ZovEventDispatcher dispatcher;
  RecordingHandler handler;
  handler.onEvent = [&](ZovEventId code, const ZovEventArgs*) {
    // The condition ends the recursion: the nested AccountIdChanged enters this same callback and
    // raises nothing further.
    if (code == ZovEventId::HandOver) dispatcher.DispatchEvent(ZovEventId::AccountIdChanged, nullptr);
  };
  dispatcher.AddHandler(&handler);
  dispatcher.DispatchEvent(ZovEventId::HandOver, nullptr);
  EXPECT_EQ(handler.codes, (std::vector<ZovEventId>{ZovEventId::HandOver, ZovEventId::AccountIdChanged}));
}

TEST(ZovEventDispatcherTest, AThrowingHandlerEndsTheDispatchAndReachesTheRaiser) {
  ZovEventDispatcher dispatcher;
  RecordingHandler first;
  RecordingHandler second;
  // The test relies on handlers being called in ascending address order. Where the two locals land
  // in memory is not fixed, so the one called first is picked here, not taken from the order of
  // AddHandler.
  RecordingHandler* lower = &first < &second ? &first : &second;
  RecordingHandler* higher = lower == &first ? &second : &first;
  lower->onEvent = [](ZovEventId, const ZovEventArgs*) { throw std::runtime_error("handler failed"); };
  dispatcher.AddHandler(&first);
  dispatcher.AddHandler(&second);
  EXPECT_THROW(dispatcher.DispatchEvent(ZovEventId::ShowSettings, nullptr), std::runtime_error);
  EXPECT_TRUE(higher->codes.empty());
  // The throwing call left nothing behind: removal does not wait for it.
  dispatcher.RemoveHandler(lower);
}

TEST(ZovEventDispatcherTest, RemovalWaitsUntilAnotherThreadHasLeftTheHandler) {
  ZovEventDispatcher dispatcher;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> running{false};
  // On the heap, so that it can be deleted the moment RemoveHandler returns.
  auto* handler = new RecordingHandler;
  handler->onEvent = [&](ZovEventId, const ZovEventArgs*) {
    running = true;
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
    // Cleared as the callback's last step: if it is still true after removal, RemoveHandler
    // returned too early.
    running = false;
  };
  dispatcher.AddHandler(handler);
  std::thread raiser([&] { dispatcher.DispatchEvent(ZovEventId::CommunicationStarting, nullptr); });
  while (!inside) std::this_thread::sleep_for(1ms);
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    dispatcher.RemoveHandler(handler);
    removed = true;
  });
  // Gives a removal that does not wait enough time to return and set the flag, which the next
  // check would catch.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(removed) << "removal returned while the handler still ran";
  // Must come before the join: the remover waits for the handler, and the handler waits for this
  // flag.
  release = true;
  remover.join();
  EXPECT_TRUE(removed);
  EXPECT_FALSE(running);
  delete handler;  // what an owner does right after removing it
  raiser.join();
  // A later dispatch never reaches the deleted handler.
  dispatcher.DispatchEvent(ZovEventId::CommunicationStarting, nullptr);
}

TEST(ZovEventDispatcherTest, AHandlerRemovedDuringADispatchIsNotCalledAfterwards) {
  ZovEventDispatcher dispatcher;
  RecordingHandler a;
  RecordingHandler b;
  RecordingHandler* lower = &a < &b ? &a : &b;
  RecordingHandler* higher = lower == &a ? &b : &a;
  // Both handlers are registered when the dispatch starts, so walking a plain copy of the set
  // taken at that point would still call the removed one.
  lower->onEvent = [&](ZovEventId, const ZovEventArgs*) { dispatcher.RemoveHandler(higher); };
  dispatcher.AddHandler(&a);
  dispatcher.AddHandler(&b);
  dispatcher.DispatchEvent(ZovEventId::Activated, nullptr);
  EXPECT_TRUE(higher->codes.empty());
}

class CountingObserver : public IZovMtpEventObserverCallback {
 public:
  void OnMtpEvent(std::uint16_t code, const std::vector<std::uint32_t>& parameters, std::uint64_t) override {
    codes.push_back(code);
    lastParameters = parameters;
  }
  void OnDeviceReset() override { ++resets; }
  std::vector<std::uint16_t> codes;
  std::vector<std::uint32_t> lastParameters;
  int resets = 0;
};

TEST(ZovMtpEventObserverListTest, DuplicatesAreKeptAndANullObserverIsRefused) {
  ZovMtpEventObserverList list;
  CountingObserver observer;
  EXPECT_EQ(list.Add(nullptr), XP_E_INVALIDARG);
  EXPECT_EQ(list.Add(&observer), XP_S_OK);
  EXPECT_EQ(list.Add(&observer), XP_S_OK);
  // Unlike the dispatcher, the list holds the observer twice, so one event arrives twice.
  list.DispatchMtpEvent(0xC105, {1, 2});
  EXPECT_EQ(observer.codes, (std::vector<std::uint16_t>{0xC105, 0xC105}));
  EXPECT_EQ(observer.lastParameters, (std::vector<std::uint32_t>{1, 2}));
  // Takes out one of the two entries: the reset is then counted once, not twice and not zero
  // times.
  list.Remove(&observer);
  list.NotifyDeviceReset();
  EXPECT_EQ(observer.resets, 1);
  list.Clear();
  list.NotifyDeviceReset();
  EXPECT_EQ(observer.resets, 1);
}

TEST(ZovEventArgsTest, KeeperArgumentsHandTheirKeeperOverOnceEach) {
  std::vector<XpSharedPtr<ZovDBConnectionKeeper>> handed;
  // The hook gets the argument object's own pointer by reference. It keeps a copy and resets the
  // original, so ownership moves into the vector.
  ZovSetConnectionKeeperReleaseHook([&](XpSharedPtr<ZovDBConnectionKeeper>& keeper) {
    handed.push_back(keeper);
    keeper.Reset();
  });
  XpSharedPtr<ZovDBConnectionKeeper> keeper(new ZovDBConnectionKeeper);
  {
    ZovEventArgsDatabaseConstructionEnded constructed(0, keeper);
    ZovDatabaseOpenEndedEventArgs opened(DbFileMissing, keeper);
    ZovDatabaseOpenEndedEventArgs copy(opened);
    ZovEventArgsDatabaseConstructionEnded empty(0, XpSharedPtr<ZovDBConnectionKeeper>());
    // One reference is the local pointer, and constructed, opened and copy hold one each. The
    // empty argument adds none and later hands nothing over, hence three entries below.
    EXPECT_EQ(keeper.UseCount(), 4);
  }
  EXPECT_EQ(handed.size(), 3u);
  handed.clear();
  // Only the command that received it keeps the connection open now.
  EXPECT_EQ(keeper.UseCount(), 1);
  // The lambda refers to the local vector, so it must not stay installed after the test ends.
  // Without a hook, a destroyed argument just drops its reference.
  ZovSetConnectionKeeperReleaseHook(nullptr);
  { ZovDatabaseOpenEndedEventArgs dropped(0, keeper); }
  EXPECT_EQ(keeper.UseCount(), 1);
}

TEST(ZovEventArgsTest, ConfigurationArgumentsStartWithoutChangesAndRefuseReadingAnAbsentOne) {
  ZovConfigurationChangedEventArgs args;
  EXPECT_FALSE(args.HasAnyHomePathChange());
  EXPECT_EQ(args.wirelessCopyChange, 2);
  EXPECT_THROW(args.GetPhotoHomePathChange(), std::logic_error);
  // EXPECT_THROW compares the type alone; the message needs a catch.
  try {
    args.GetVideoHomePathChange();
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "InvalidOperationException");
  }
  EXPECT_EQ(ZovEventArgsShowSettings().page, 1);
}

}  // namespace
