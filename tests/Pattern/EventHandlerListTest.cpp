/*
 * Pins down the rules of the handler list: registration order is kept, null and duplicates are
 * ignored, and removing an unknown pointer does nothing. The tests register raw pointers to local
 * observers, then compare the result of GetEventHandlers with the expected pointers in order. The
 * last test drives one list from several threads and reads it only once they have all been joined.
 */
#include "Pattern/EventHandlerList.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Observer {
  virtual ~Observer() = default;
};

using List = Nolvar::Core::EventHandlerList<Observer, Nolvar::Core::SyncExecutePolicy>;

TEST(EventHandlerListTest, RegistrationKeepsOrderAndRefusesDuplicatesAndNull) {
  Observer a, b, c;
  List list;
  list.RegisterEventHandler(&a);
  list.RegisterEventHandler(nullptr);
  list.RegisterEventHandler(&b);
  list.RegisterEventHandler(&a);
  list.RegisterEventHandler(&c);
  EXPECT_EQ(list.GetEventHandlers(), (std::vector<Observer*>{&a, &b, &c}));
}

TEST(EventHandlerListTest, RemovalCases) {
  struct Case {
    // Goes into the trace, so a failing row can be told from the others.
    const char* name;
    std::vector<int> registered;  // indices into the observers below
    std::vector<int> removed;     // -1 stands for null
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"second of three removed", {0, 1, 2}, {1}, {0, 2}},
      {"first of three removed", {0, 1, 2}, {0}, {1, 2}},
      {"duplicate registration then one removal", {0, 0}, {0}, {}},
      {"never registered", {0, 1}, {2}, {0, 1}},
      {"null", {0, 1}, {-1}, {0, 1}},
      {"removed twice", {0, 1}, {0, 0}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observer observers[3];
    List list;
    for (int i : c.registered) {
      list.RegisterEventHandler(&observers[i]);
    }
    for (int i : c.removed) {
      // An index of -1 becomes a null pointer, which must leave the list as it was. In the
      // "removed twice" row the second call finds nothing, and observer 1 stays.
      list.UnregisterEventHandler(i < 0 ? nullptr : &observers[i]);
    }
    std::vector<Observer*> expected;
    for (int i : c.expected) {
      expected.push_back(&observers[i]);
    }
    EXPECT_EQ(list.GetEventHandlers(), expected);
  }
}

TEST(EventHandlerListTest, RemovedObserverRegisteredAgainGoesToTheEnd) {
  Observer a, b, c;
  List list;
  list.RegisterEventHandler(&a);
  list.RegisterEventHandler(&b);
  list.RegisterEventHandler(&c);
  list.UnregisterEventHandler(&a);
  // The earlier place is not remembered: a, b, c becomes b, c after the removal, and a is then
  // appended.
  list.RegisterEventHandler(&a);
  EXPECT_EQ(list.GetEventHandlers(), (std::vector<Observer*>{&b, &c, &a}));
}

TEST(EventHandlerListTest, UsableThroughThePublisherInterface) {
  Observer a, b;
  List list;
  Nolvar::Core::EventPublisher<Observer>& publisher = list;
  publisher.RegisterEventHandler(&a);
  publisher.RegisterEventHandler(&b);
  publisher.UnregisterEventHandler(&a);
  EXPECT_EQ(list.GetEventHandlers(), (std::vector<Observer*>{&b}));
}

TEST(EventHandlerListTest, ConcurrentRegistrationFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // Sized once and never grown, so the observer addresses handed to the list stay valid; 8 times
  // 200 makes 1600 of them.
  std::vector<Observer> observers(static_cast<std::size_t>(kThreads) * kPerThread);
  List list;
  {
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Each thread owns its own slice of 200 observers, so no two threads touch the same
          // pointer: thread 2 with i = 5 uses index 405.
          Observer* mine = &observers[t * kPerThread + i];
          list.RegisterEventHandler(mine);
          list.RegisterEventHandler(mine);  // duplicate: no change
          // Odd indices are taken out again, which mixes removals with the registrations of other
          // threads and leaves the even half.
          if (i % 2 == 1) {
            list.UnregisterEventHandler(mine);
          }
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  const std::vector<Observer*> handlers = list.GetEventHandlers();
  // 1600 / 2 = 800 must remain; a lost or doubled update would change this number.
  ASSERT_EQ(handlers.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  // Each thread's survivors keep that thread's order; nothing appears twice.
  for (int t = 0; t < kThreads; ++t) {
    Observer* last = nullptr;
    for (Observer* h : handlers) {
      // Turns the pointer back into its array index; dividing by 200 then gives the owning thread,
      // so 405 / 200 is 2.
      const auto index = h - observers.data();
      if (index / kPerThread != t) {
        continue;
      }
      EXPECT_EQ(index % 2, 0);
      // The handlers of different threads may interleave freely, but within one slice addresses
      // must strictly rise, which also rules out duplicates.
      EXPECT_TRUE(last == nullptr || h > last);
      last = h;
    }
  }
}

}  // namespace
