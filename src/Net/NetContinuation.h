// TContinuation: a completion handler marked as the continuation of the
// handler that starts its operation. asio then runs it on the same thread
// instead of waking another one, which is most of the cost of a frame on a
// fast link.
//
// Wraps a handler only: it runs wherever the operation's executor (for a
// link, its strand) runs it. The caller starts the operation from a handler
// of that executor, as a continuation is meant to be.
#pragma once

#include <utility>

namespace kelto {

template <typename THandlerFn>
struct TContinuation {
  THandlerFn Fn;
  template <typename... TArgs>
  void operator()(TArgs&&... AArgs) {
    Fn(std::forward<TArgs>(AArgs)...);
  }
};

// Found by asio through argument-dependent lookup.
template <typename THandlerFn>
bool asio_handler_is_continuation(TContinuation<THandlerFn>*) {
  return true;
}

template <typename THandlerFn>
TContinuation<THandlerFn> AsContinuation(THandlerFn AFn) {
  return TContinuation<THandlerFn>{std::move(AFn)};
}

}  // namespace kelto
