// Fixed-length vectors of the trajectory generator's records: one element per
// degree of freedom, sized once at construction so that planning and sampling
// never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#define RML_API __attribute__((visibility("default")))

template <typename T>
class RML_API RMLVector {
 public:
  explicit RMLVector(unsigned dimension) : dim_(dimension), data_(new T[dimension]()) {}
  RMLVector(const RMLVector& other) : dim_(other.dim_), data_(new T[other.dim_]) {
    for (unsigned i = 0; i < dim_; ++i) data_[i] = other.data_[i];
  }
  // Copying between vectors of the same dimension never allocates; a different
  // dimension takes the other's size (outside the real-time path).
  RMLVector& operator=(const RMLVector& other) {
    if (this == &other) return *this;
    if (dim_ != other.dim_) {
      std::unique_ptr<T[]> fresh(new T[other.dim_]);
      data_ = std::move(fresh);
      dim_ = other.dim_;
    }
    for (unsigned i = 0; i < dim_; ++i) data_[i] = other.data_[i];
    return *this;
  }
  ~RMLVector() = default;

  T& operator[](unsigned i) { return data_[i]; }
  const T& operator[](unsigned i) const { return data_[i]; }
  unsigned GetVecDim() const { return dim_; }
  void Set(const T& value) {
    for (unsigned i = 0; i < dim_; ++i) data_[i] = value;
  }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }

 private:
  unsigned dim_;
  std::unique_ptr<T[]> data_;
};

using RMLDoubleVector = RMLVector<double>;
using RMLBoolVector = RMLVector<bool>;
