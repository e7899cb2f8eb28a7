// Nothing: a shared object under the master library's name that exports
// no function, for the binding's tests.
