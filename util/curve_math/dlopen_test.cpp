// A host without libcurve_math opens a plug-in that links it. The plug-in's
// new/delete bind to the runtime the host already has, so blocks made on
// either side are released on the other without a mismatch (AddressSanitizer
// reports any).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "curve_math/ifunction.h"
#include "qel_test_support/test_paths.h"

namespace {

class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(QEL_CURVE_MATH_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  template <class Fn>
  Fn get(const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }
  void* handle_ = nullptr;
};

TEST_F(Plugin, AllocationsCrossTheBoundaryBothWays) {
  const auto make_line = get<qel::math::IFunction* (*)()>("plugin_make_line");
  const auto make_text = get<std::string* (*)()>("plugin_make_text");
  const auto grow_and_free = get<void (*)(std::vector<int>*)>("plugin_grow_and_free");
  const auto make_array = get<double* (*)(int)>("plugin_make_array");
  ASSERT_NE(make_line, nullptr);
  ASSERT_NE(make_text, nullptr);
  ASSERT_NE(grow_and_free, nullptr);
  ASSERT_NE(make_array, nullptr);

  std::unique_ptr<qel::math::IFunction> line(make_line());
  EXPECT_DOUBLE_EQ(*line->val(1), 3.0);
  auto copy = line->clone();  // made in the library, freed here
  ASSERT_TRUE(copy);
  EXPECT_TRUE(**copy == *line);
  copy->reset();
  line.reset();

  std::string* text = make_text();
  text->append(500, 'y');  // reallocated here
  EXPECT_EQ(text->size(), 700u);
  delete text;

  auto* v = new std::vector<int>(50, 1);
  grow_and_free(v);

  double* a = make_array(64);
  a[63] = 1.0;
  delete[] a;
}

}  // namespace
