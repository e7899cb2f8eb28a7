// Paths of test data and of programs and libraries built beside the tests.
//
// Compile definitions name them relative to the checkout or to the build
// folder (see qel_test_paths in cmake/QelBuild.cmake), so that two clones of
// one commit compile the same objects and share them in the compiler cache;
// the roots are known to one small object only.
#pragma once

namespace qel_test {

// `relative` below the checkout; the text lives as long as the program.
const char* SourcePath(const char* relative);
// `relative` below the build folder of this configuration.
const char* BuildPath(const char* relative);

}  // namespace qel_test
