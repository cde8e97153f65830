// Expects `f` to fail with an exception of class E (or one derived from it).
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>

namespace kelto::testing {

template <typename E>
void ExpectThrow(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no failure";
  } catch (const E&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other failure: " << e.what();
  }
}

}  // namespace kelto::testing
