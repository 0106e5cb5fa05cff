/*
 * Checks, without opening a window, a store that finds shared objects by type and a locked value
 * that refuses access once a callback has thrown.
 */
#include "shell/window_shell.h"

#include <gtest/gtest.h>

#include "shell/backend_state.h"

namespace halvane::shell {
namespace {

TEST(StateStore, FindsEachValueByItsType) {
  StateStore store;
  EXPECT_EQ(store.get<BackendState>(), nullptr);
  auto state = std::make_shared<BackendState>();
  store.manage(state);
  store.manage(std::make_shared<std::string>("text"));
  EXPECT_EQ(store.get<BackendState>(), state);
  EXPECT_EQ(*store.get<std::string>(), "text");
  EXPECT_EQ(store.get<int>(), nullptr);
  // A type has one slot: the second string takes the first one's place.
  store.manage(std::make_shared<std::string>("replaced"));
  EXPECT_EQ(*store.get<std::string>(), "replaced");
}

TEST(Guarded, ExceptionPoisonsTheLockForEveryLaterHolder) {
  Guarded<int> guarded(1);
  EXPECT_TRUE(guarded.with([](int& v) { v = 2; }));
  EXPECT_FALSE(guarded.poisoned());
  EXPECT_THROW(guarded.with([](int& v) {
    v = 3;
    throw std::runtime_error("half-way");
  }),
               std::runtime_error);
  EXPECT_TRUE(guarded.poisoned());
  bool ran = false;
  // The refusal shows twice: with() returns false, and ran stays false because the callback is
  // skipped.
  EXPECT_FALSE(guarded.with([&](int&) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace halvane::shell
