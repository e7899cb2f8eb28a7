// A plug-in that links libcurve_math, opened with dlopen by a host that
// already has the C++ runtime: objects cross the boundary both ways.
#include <string>
#include <vector>

#include "curve_math/polynom.h"

#define PLUGIN_API extern "C" __attribute__((visibility("default")))

PLUGIN_API qel::math::IFunction* plugin_make_line() { return new qel::math::Polynom(0, 1, 2, 5); }

PLUGIN_API std::string* plugin_make_text() { return new std::string(200, 'x'); }

PLUGIN_API void plugin_grow_and_free(std::vector<int>* v) {
  v->resize(v->size() * 4 + 100);
  delete v;
}

PLUGIN_API double* plugin_make_array(int n) { return new double[n]; }
