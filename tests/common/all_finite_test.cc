#include "motion/common/all_finite.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>

namespace motion {
namespace common {
namespace {

// Every element finite, including the extremes whose plain sum overflows.
TEST(AllFiniteTest, FiniteMatricesPass) {
  Eigen::Matrix<float, 16, 16> big = Eigen::Matrix<float, 16, 16>::Constant(FLT_MAX);
  big(3, 4) = -FLT_MAX;
  EXPECT_TRUE(AllFinite(big));
  EXPECT_TRUE(AllFinite(Eigen::Matrix<float, 16, 16>::Constant(FLT_TRUE_MIN)));
  EXPECT_TRUE(AllFinite(Eigen::Matrix<double, 17, 1>::Constant(-DBL_MAX)));
  EXPECT_TRUE(AllFinite(Eigen::Matrix<float, 16, 16>::Zero()));
}

// One bad element anywhere (first, inside, last; vector body or tail).
TEST(AllFiniteTest, OneNonFiniteElementFails) {
  const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
  for (float bad : bad_values) {
    for (int index : {0, 1, 37, 128, 255}) {
      Eigen::Matrix<float, 16, 16> m = Eigen::Matrix<float, 16, 16>::Identity();
      m(index) = bad;
      EXPECT_FALSE(AllFinite(m)) << "value " << bad << " at " << index;
    }
    for (int index : {0, 8, 16}) {
      Eigen::Matrix<double, 17, 1> v = Eigen::Matrix<double, 17, 1>::Constant(1e300);
      v(index) = bad;
      EXPECT_FALSE(AllFinite(v)) << "value " << bad << " at " << index;
    }
  }
}

}  // namespace
}  // namespace common
}  // namespace motion
