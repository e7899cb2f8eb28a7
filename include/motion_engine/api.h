// Export marker of libmotion_engine; the version script decides what leaves
// the library.
#pragma once

#define AXO_API __attribute__((visibility("default")))
