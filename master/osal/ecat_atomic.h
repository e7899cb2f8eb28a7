/* Fields one thread writes and others read: acquire loads and release
 * stores, for the plain fields of C records shared between threads. */
#ifndef ECAT_OSAL_ECAT_ATOMIC_H
#define ECAT_OSAL_ECAT_ATOMIC_H

#ifdef __cplusplus
namespace ecat_atomic {
template <typename T>
T Load(const T& value) {
  return __atomic_load_n(&value, __ATOMIC_ACQUIRE);
}
template <typename T>
void Store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}
}  // namespace ecat_atomic
#endif

#endif
