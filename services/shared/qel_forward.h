/* Pieces of both plug-ins' bindings: a master function's type taken apart,
 * what a wrapper gives while its name is unbound, the call through a bound
 * entry, and the parameter and argument lists of a forwarding wrapper
 * written from a function type and its parameter count (QEL_PARAMS_3(F) is
 * "P0 a0, P1 a1, P2 a2" of type F, QEL_ARGS_3 is "a0, a1, a2"), and the
 * forwarding wrapper made of them. */
#ifndef SERVICES_SHARED_QEL_FORWARD_H
#define SERVICES_SHARED_QEL_FORWARD_H

#include <cstddef>
#include <tuple>
#include <type_traits>

#include <ecatmqel/ecat_result.h>

namespace qel {

template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R(A...)> {
  using Result = R;
  template <std::size_t i>
  using Parameter = std::tuple_element_t<i, std::tuple<A...>>;
  static constexpr std::size_t kCount = sizeof...(A);
};

// What a wrapper gives while its name is unbound: null for a handle, else
// "not implemented".
template <typename R>
R Unbound() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return ECAT_E_NOTIMPL;
  }
}

// Calls the function of type F at address with the arguments unchanged;
// Unbound() when address is null (never a call through null).
template <typename F, typename... A>
typename Signature<F>::Result CallBound(void* address, A... arguments) {
  if (address == nullptr) return Unbound<typename Signature<F>::Result>();
  return reinterpret_cast<F*>(address)(arguments...);
}

// CallBound as a callable, so that a generated wrapper's argument list may
// be empty: Through<F>{address}(a0, a1).
template <typename F>
struct Through {
  void* address;
  template <typename... A>
  typename Signature<F>::Result operator()(A... arguments) const {
    return CallBound<F>(address, arguments...);
  }
};

}  // namespace qel

#define QEL_P(F, i) ::qel::Signature<F>::Parameter<i>
#define QEL_PARAMS_0(F)
#define QEL_PARAMS_1(F) QEL_P(F, 0) a0
#define QEL_PARAMS_2(F) QEL_PARAMS_1(F), QEL_P(F, 1) a1
#define QEL_PARAMS_3(F) QEL_PARAMS_2(F), QEL_P(F, 2) a2
#define QEL_PARAMS_4(F) QEL_PARAMS_3(F), QEL_P(F, 3) a3
#define QEL_PARAMS_5(F) QEL_PARAMS_4(F), QEL_P(F, 4) a4
#define QEL_PARAMS_6(F) QEL_PARAMS_5(F), QEL_P(F, 5) a5
#define QEL_PARAMS_7(F) QEL_PARAMS_6(F), QEL_P(F, 6) a6
#define QEL_PARAMS_8(F) QEL_PARAMS_7(F), QEL_P(F, 7) a7
#define QEL_PARAMS_9(F) QEL_PARAMS_8(F), QEL_P(F, 8) a8
#define QEL_PARAMS_10(F) QEL_PARAMS_9(F), QEL_P(F, 9) a9
#define QEL_ARGS_0
#define QEL_ARGS_1 a0
#define QEL_ARGS_2 QEL_ARGS_1, a1
#define QEL_ARGS_3 QEL_ARGS_2, a2
#define QEL_ARGS_4 QEL_ARGS_3, a3
#define QEL_ARGS_5 QEL_ARGS_4, a4
#define QEL_ARGS_6 QEL_ARGS_5, a5
#define QEL_ARGS_7 QEL_ARGS_6, a6
#define QEL_ARGS_8 QEL_ARGS_7, a7
#define QEL_ARGS_9 QEL_ARGS_8, a8
#define QEL_ARGS_10 QEL_ARGS_9, a9

// The wrapper that forwards every argument and the result of the function
// of type F whose address `bind` (an expression, evaluated at each call)
// gives: parameters as F declares them, count checked against F.
#define QEL_FORWARD_WRAPPER(wrapper, F, count, bind)                                   \
  static_assert(::qel::Signature<F>::kCount == count, "the list's count for " #wrapper); \
  ::qel::Signature<F>::Result wrapper(QEL_PARAMS_##count(F)) { return ::qel::Through<F>{bind}(QEL_ARGS_##count); }

#endif
