// The sums dense vector scores and distances are made of: 32-bit floats accumulated in element
// order from zero, so that every search and every build gives the same bits for the same pair.
#pragma once

#include <cstddef>

namespace quarvelle {

inline float dense_dot(const float* a, const float* b, size_t n) {
  float dot = 0.0f;
  for (size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  return dot;
}

// No square root: the squared distance orders points alike.
inline float dense_squared_distance(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float diff = a[i] - b[i];
    sum += diff * diff;
  }
  return sum;
}

}  // namespace quarvelle
