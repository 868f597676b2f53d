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

// The run and trailing-block forms: a bad element anywhere they cover
// fails, one in the rows and columns before the block does not.
TEST(AllFiniteTest, RunsAndTrailingBlocks) {
  const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
  const Eigen::Matrix<float, 16, 16> big = Eigen::Matrix<float, 16, 16>::Constant(FLT_MAX);
  EXPECT_TRUE((AllFiniteTrailingBlock<6, 6>(big)));
  for (float bad : bad_values) {
    for (int row = 0; row < 16; ++row) {
      for (int col = 0; col < 16; ++col) {
        Eigen::Matrix<float, 16, 16> m = Eigen::Matrix<float, 16, 16>::Constant(-FLT_MAX);
        m(row, col) = bad;
        // Rows 4 and 5 share the vector register of rows 6 and 7.
        const bool in_block = col >= 6 && row >= 4;
        EXPECT_EQ((AllFiniteTrailingBlock<6, 6>(m)), !in_block) << row << ", " << col;
        EXPECT_FALSE((AllFiniteTrailingBlock<0, 0>(m))) << row << ", " << col;
        EXPECT_EQ(AllFiniteRun<100>(m.data() + 3), !(m.data() + 3 <= &m(row, col) &&
                                                     &m(row, col) < m.data() + 103))
            << row << ", " << col;
      }
    }
    for (int index = 0; index < 17; ++index) {
      Eigen::Matrix<double, 17, 1> v = Eigen::Matrix<double, 17, 1>::Constant(DBL_MAX);
      v(index) = bad;
      EXPECT_FALSE(AllFiniteRun<17>(v.data())) << index;
      EXPECT_EQ(AllFiniteRun<9>(v.data()), index >= 9) << index;
    }
  }
}

}  // namespace
}  // namespace common
}  // namespace motion
