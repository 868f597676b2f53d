#include "motion/common/sqrt_extended_kalman_filter.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <random>

#include "tests/support/numerics_test_util.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace common {
namespace {

using keelmark_test::IsUpperTriangular;
using keelmark_test::Matrix16d;
using keelmark_test::RandomCovariance;
using keelmark_test::RelativeError;

constexpr double kTol = 2e-5;

// A factor of P in the two shapes the filter holds: upper triangular (flag
// set) and a general square root (flag cleared), here an orthogonal
// rotation of the upper one, which keeps S^T S.
struct Factor {
  SqrtCovariance S;
  bool upper;
};

Factor MakeFactor(const Matrix16d& P, bool upper, std::mt19937* rng) {
  PoseState pose;
  EXPECT_TRUE(SetCovariance(&pose, P));
  if (upper) return {pose.sqrt_covariance, true};
  const Matrix16d q = keelmark_test::RandomOrthogonal(rng);
  return {(q * pose.sqrt_covariance.cast<double>()).cast<float>(), false};
}

Jacobian3 RandomJacobian(std::mt19937* rng, bool sparse) {
  std::normal_distribution<float> normal;
  Jacobian3 H = Jacobian3::Zero();
  for (int c = 0; c < 16; ++c) {
    // Sparse Jacobians look like the inertial models: attitude, inclination
    // and bias columns only.
    if (sparse && !(c >= 6 && c <= 8) && c != 12 && c < 13) continue;
    for (int r = 0; r < 3; ++r) H(r, c) = normal(*rng);
  }
  return H;
}

class SqrtFilterAlgebraTest : public ::testing::TestWithParam<bool> {};

TEST_P(SqrtFilterAlgebraTest, GainAndJosephUpdateMatchDoublePrecisionFormulas) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> variance(0.05f, 2.f);
  for (int trial = 0; trial < 40; ++trial) {
    const Matrix16d P = RandomCovariance(&rng);
    const Factor f = MakeFactor(P, GetParam(), &rng);
    const Jacobian3 H = RandomJacobian(&rng, trial % 2 == 1);
    const Eigen::Vector3f r(variance(rng), variance(rng), variance(rng));
    const Eigen::Vector3f r_nis(variance(rng), variance(rng), variance(rng));

    Gain3 K;
    Eigen::Matrix3f U_nis;
    SqrtGainTerms terms;
    ASSERT_TRUE(ComputeSqrtKalmanGain(f.S, H, r, r_nis, &K, &U_nis, &terms));

    const Eigen::Matrix<double, 3, 16> Hd = H.cast<double>();
    const Eigen::Matrix3d Z = Hd * P * Hd.transpose() + Eigen::Matrix3d(r.cast<double>().asDiagonal());
    const Eigen::Matrix<double, 16, 3> K_ref = P * Hd.transpose() * Z.inverse();
    EXPECT_LT(RelativeError(K.cast<double>(), K_ref), kTol) << "trial " << trial;
    // K innovation from the terms, without K (a triangular factor read
    // down to its diagonal).
    const Eigen::Vector3f innovation(variance(rng), -variance(rng), variance(rng));
    EXPECT_LT(RelativeError(GainTimes(f.S, terms, innovation, f.upper), K * innovation), 1e-5)
        << "trial " << trial;
    const Eigen::Matrix3d Z_nis =
        Hd * P * Hd.transpose() + Eigen::Matrix3d(r_nis.cast<double>().asDiagonal());
    EXPECT_TRUE(IsUpperTriangular(U_nis));
    EXPECT_LT(RelativeError((U_nis.transpose() * U_nis).cast<double>(), Z_nis), kTol);

    // The Joseph form holds for any gain; also try one that a gain modifier
    // changed (gyroscope-bias rows removed). The gain as computed also has
    // its own update without triangularisation, and one by plane rotations
    // that keeps a triangular factor triangular; a triangular factor takes
    // a changed gain as that update plus the rank-3 addition of the gain's
    // change, which the terms give without the gain for dropped rows.
    enum Path {
      kJoseph,
      kJosephModifiedGain,
      kOptimalGain,
      kOptimalGainUpper,
      kModifiedGainUpper,
      kDroppedRowsUpper
    };
    for (Path path : {kJoseph, kJosephModifiedGain, kOptimalGain, kOptimalGainUpper,
                      kModifiedGainUpper, kDroppedRowsUpper}) {
      const bool upper_only =
          path == kOptimalGainUpper || path == kModifiedGainUpper || path == kDroppedRowsUpper;
      if (upper_only && !f.upper) continue;
      Gain3 K_used = K;
      if (path == kJosephModifiedGain || path == kModifiedGainUpper || path == kDroppedRowsUpper) {
        K_used.middleRows<3>(error_index::kGyroBias).setZero();
      }
      SqrtCovariance S = f.S;
      bool upper = f.upper;
      if (path == kOptimalGain) {
        UpdateSqrtCovarianceWithOptimalGain(terms, r, &S, &upper);
        EXPECT_FALSE(upper);
      } else if (path == kOptimalGainUpper) {
        UpdateUpperSqrtCovarianceWithOptimalGain(H, r, &S);
        EXPECT_TRUE(IsUpperTriangular(S));
      } else if (path == kModifiedGainUpper) {
        UpdateUpperSqrtCovarianceWithOptimalGain(H, r, &S);
        AddToUpperSqrtCovariance((K_used - K) * terms.U.transpose(), &S);
        EXPECT_TRUE(IsUpperTriangular(S));
      } else if (path == kDroppedRowsUpper) {
        const Gain3 V =
            DroppedGainRowsChange(S, terms, uint32_t{7} << error_index::kGyroBias, true);
        UpdateUpperSqrtCovarianceWithOptimalGain(terms, r, &S, &V);
        EXPECT_TRUE(IsUpperTriangular(S));
      } else {
        UpdateSqrtCovariance(K_used, H, r, &S, &upper);
        EXPECT_TRUE(upper);
        EXPECT_TRUE(IsUpperTriangular(S));
      }
      const Eigen::Matrix<double, 16, 3> Kd = K_used.cast<double>();
      const Matrix16d T = Matrix16d::Identity() - Kd * Hd;
      const Matrix16d P_ref = T * P * T.transpose() + Kd * r.cast<double>().asDiagonal() * Kd.transpose();
      const Matrix16d P_new = S.cast<double>().transpose() * S.cast<double>();
      EXPECT_LT(RelativeError(P_new, P_ref), kTol) << "trial " << trial << " path " << path;
    }
  }
}

TEST_P(SqrtFilterAlgebraTest, ZeroGainKeepsTheCovariance) {
  std::mt19937 rng(5);
  const Matrix16d P = RandomCovariance(&rng);
  Factor f = MakeFactor(P, GetParam(), &rng);
  UpdateSqrtCovariance(Gain3::Zero(), RandomJacobian(&rng, false), Eigen::Vector3f(1, 2, 3), &f.S,
                       &f.upper);
  EXPECT_TRUE(f.upper);
  EXPECT_TRUE(IsUpperTriangular(f.S));
  EXPECT_LT(RelativeError(f.S.cast<double>().transpose() * f.S.cast<double>(), P), kTol);
}

INSTANTIATE_TEST_SUITE_P(UpperAndGeneralFactor, SqrtFilterAlgebraTest, ::testing::Bool());

// Reference for the triangle-only update: the rows of H one after the
// other, each folded into S by plane rotations of the stack
// [sqrt(r) 0; S h^T S] from its last row up, in double precision.
Matrix16d RotateStackReference(const Matrix16d& S_in, const Eigen::Matrix<double, 3, 16>& H,
                               const Eigen::Vector3d& r) {
  Matrix16d S = S_in;
  for (int k = 0; k < 3; ++k) {
    const Eigen::Matrix<double, 16, 1> a = S * H.row(k).transpose();
    double head = std::sqrt(r[k]);
    Eigen::Matrix<double, 1, 16> m = Eigen::Matrix<double, 1, 16>::Zero();
    for (int i = 15; i >= 0; --i) {
      if (a[i] == 0.0) continue;
      const double rho = std::hypot(head, a[i]);
      const double c = head / rho;
      const double s = a[i] / rho;
      head = rho;
      const Eigen::Matrix<double, 1, 16> row = S.row(i);
      S.row(i) = c * row - s * m;
      m = c * m + s * row;
    }
  }
  return S;
}

// The update for the gain as computed gives the factor that the plane
// rotations give, row signs included, and keeps it upper triangular: on
// random factors with diagonal entries of either sign, with a zero
// variance, and with Jacobian rows that leave entries of S h^T zero.
TEST(SqrtFilterAlgebraTest, TriangleUpdateMatchesPlaneRotationsOfTheStack) {
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> variance(0.05f, 2.f);
  struct Case {
    const char* name;
    bool sparse;
    int zero_variance_row;  // -1: none
    bool first_columns_only;
  };
  const Case cases[] = {{"dense", false, -1, false},
                        {"sparse", true, -1, false},
                        {"zero variance", true, 1, false},
                        {"first columns only", false, -1, true}};
  for (const Case& c : cases) {
    for (int trial = 0; trial < 10; ++trial) {
      Factor f = MakeFactor(RandomCovariance(&rng), true, &rng);
      for (int i = 0; i < 16; i += 3) f.S.row(i) *= -1.f;
      Jacobian3 H = RandomJacobian(&rng, c.sparse);
      // Columns 0 to 3 only: S h^T is zero below row 3, and those rows of
      // S stay exactly as they are.
      if (c.first_columns_only) H.rightCols<12>().setZero();
      Eigen::Vector3f r(variance(rng), variance(rng), variance(rng));
      if (c.zero_variance_row >= 0) r[c.zero_variance_row] = 0.f;

      SqrtGainTerms terms;
      Eigen::Matrix3f unused;
      ASSERT_TRUE(ComputeSqrtGainTerms(f.S, H, NonZeroColumns(H), r, r, &terms, &unused))
          << c.name;
      SqrtCovariance S = f.S;
      UpdateUpperSqrtCovarianceWithOptimalGain(terms, r, &S);
      EXPECT_TRUE(IsUpperTriangular(S)) << c.name;
      const Matrix16d expected =
          RotateStackReference(f.S.cast<double>(), H.cast<double>(), r.cast<double>());
      EXPECT_LT(RelativeError(S.cast<double>(), expected), 1e-5) << c.name << " trial " << trial;
      if (c.first_columns_only) {
        EXPECT_EQ(S.bottomRows<12>(), f.S.bottomRows<12>()) << c.name;
      }
    }
  }
}

TEST(SqrtFilterAlgebraTest, MissingGainOutputIsReported) {
  keelmark_test::LogCapture capture;
  EXPECT_FALSE(ComputeSqrtKalmanGain(SqrtCovariance::Identity(), Jacobian3::Ones(),
                                     Eigen::Vector3f::Ones(), Eigen::Vector3f::Ones(), nullptr,
                                     nullptr));
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].priority, 'E');
  EXPECT_EQ(capture.Lines()[0].message.rfind("FATAL ERROR. ", 0), 0u);
}

// On the block of the states from the attitude on, for a factor that keeps
// them apart from position and velocity and a Jacobian confined to them,
// gain and updates are those of the whole state, and the rest of the
// factor is left exactly as it was.
TEST(SqrtFilterAlgebraTest, BlockOfTheActiveStatesMatchesTheWholeState) {
  constexpr int kOffset = error_index::kAttitude;
  constexpr int kSize = kErrorStateSize - kOffset;
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> variance(0.05f, 2.f);
  for (int trial = 0; trial < 10; ++trial) {
    const Factor f = MakeFactor(keelmark_test::RandomSplitCovariance(&rng, kOffset), true, &rng);
    ASSERT_TRUE((FactorIsSplitAround<kOffset, kSize>(f.S)));
    const Jacobian3 H = RandomJacobian(&rng, /*sparse=*/true);
    ASSERT_TRUE((JacobianIsWithin<kOffset, kSize>(H)));
    const Eigen::Vector3f r(variance(rng), variance(rng), variance(rng));

    Gain3 K_full, K_block;
    Eigen::Matrix3f U_full, U_block;
    SqrtGainTerms terms;
    ASSERT_TRUE(ComputeSqrtKalmanGain(f.S, H, r, r, &K_full, &U_full, &terms));
    ASSERT_TRUE((ComputeSqrtKalmanGain<kOffset, kSize>(f.S, H, r, r, &K_block, &U_block)));
    EXPECT_TRUE(K_block.topRows<kOffset>().isZero(0.f));
    EXPECT_LT(RelativeError(K_block, K_full), 1e-6) << "trial " << trial;
    EXPECT_LT(RelativeError(U_block, U_full), 1e-6) << "trial " << trial;

    // A gain changed in its gyroscope-bias rows: the update with the
    // computed gain, then the rank-3 addition of the change.
    Gain3 V = -K_full * terms.U.transpose();
    V.topRows<error_index::kGyroBias>().setZero();
    V.bottomRows<kErrorStateSize - error_index::kGyroBias - 3>().setZero();
    SqrtCovariance S_full = f.S;
    SqrtCovariance S_block = f.S;
    UpdateUpperSqrtCovarianceWithOptimalGain(H, r, &S_full);
    UpdateUpperSqrtCovarianceWithOptimalGain<kOffset, kSize>(H, r, &S_block);
    AddToUpperSqrtCovariance(V, &S_full);
    AddToUpperSqrtCovariance<kOffset, kSize>(V, &S_block);
    EXPECT_LT(RelativeError(S_block, S_full), 1e-6) << "trial " << trial;
    // Both in one pass over the block's rows.
    SqrtCovariance S_one_pass = f.S;
    UpdateUpperSqrtCovarianceWithOptimalGain<kOffset, kSize>(terms, r, &S_one_pass, &V);
    EXPECT_LT(RelativeError(S_one_pass, S_full), 1e-6) << "trial " << trial;
    EXPECT_TRUE(IsUpperTriangular(S_one_pass));
    EXPECT_TRUE(IsUpperTriangular(S_block));
    EXPECT_EQ(S_block.topRows<kOffset>(), f.S.topRows<kOffset>());
    EXPECT_TRUE((FactorIsSplitAround<kOffset, kSize>(S_block)));
  }
}

// A Jacobian whose last column is the block's row k - 1 (bit k - 1 from the
// block's start) leaves the block's later rows alone: the update over the
// first rows only (the fewest WithRowsReached offers) gives the factor of
// the update over the whole block bit for bit, the rows past them untouched.
TEST(SqrtFilterAlgebraTest, UpdateOverTheRowsAJacobianReachesIsExact) {
  constexpr int kOffset = error_index::kAttitude;
  constexpr int kSize = kErrorStateSize - kOffset;
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  const Eigen::Vector3f r(0.3f, 0.05f, 1.2f);
  for (const int reach : {1, 3, 4, 6, 7, 8, kSize}) {
    const Factor f = MakeFactor(keelmark_test::RandomSplitCovariance(&rng, kOffset), true, &rng);
    Jacobian3 H = Jacobian3::Zero();
    for (int j = kOffset; j < kOffset + reach; ++j) {
      if (j == kOffset + reach - 1 || value(rng) > 0.f) {
        for (int k = 0; k < 3; ++k) H(k, j) = value(rng);
      }
    }
    const uint32_t columns = NonZeroColumns(H);
    ASSERT_EQ((RowsReached<kOffset, kSize>(columns)), reach);
    SqrtGainTerms terms;
    ASSERT_TRUE((ComputeSqrtGainTerms<kOffset, kSize>(f.S, H, columns, r, r, &terms, nullptr)));
    SqrtCovariance S_all = f.S;
    UpdateUpperSqrtCovarianceWithOptimalGain<kOffset, kSize>(terms, r, &S_all);
    SqrtCovariance S_reached = f.S;
    int rows_taken = 0;
    WithRowsReached<kSize>(reach, [&](auto rows) {
      rows_taken = decltype(rows)::value;
      UpdateUpperSqrtCovarianceWithOptimalGain<kOffset, kSize, decltype(rows)::value>(
          terms, r, &S_reached);
    });
    EXPECT_GE(rows_taken, reach);
    EXPECT_EQ(S_reached, S_all) << "reach " << reach;
    EXPECT_NE(S_all, f.S) << "reach " << reach;
    if (rows_taken < kSize) {
      EXPECT_EQ(S_reached.bottomRows(kErrorStateSize - kOffset - rows_taken),
                f.S.bottomRows(kErrorStateSize - kOffset - rows_taken));
    }
    // A rank-3 addition after the update reaches every row of the block,
    // the later ones included, and still gives the same factor.
    Gain3 V = Gain3::Zero();
    for (int i = kOffset + kSize - 4; i < kOffset + kSize - 1; ++i) {
      for (int k = 0; k < 3; ++k) V(i, k) = value(rng);
    }
    SqrtCovariance S_all_added = f.S;
    UpdateUpperSqrtCovarianceWithOptimalGain<kOffset, kSize>(terms, r, &S_all_added, &V);
    SqrtCovariance S_reached_added = f.S;
    WithRowsReached<kSize>(reach, [&](auto rows) {
      UpdateUpperSqrtCovarianceWithOptimalGain<kOffset, kSize, decltype(rows)::value>(
          terms, r, &S_reached_added, &V);
    });
    EXPECT_EQ(S_reached_added, S_all_added) << "reach " << reach;
    EXPECT_NE(S_all_added.bottomRows(4), S_all.bottomRows(4)) << "reach " << reach;
  }
  EXPECT_EQ((RowsReached<kOffset, kSize>(0u)), 0);
  EXPECT_EQ((RowsReached<kOffset, kSize>(0x7u)), 0);  // the position alone
}

// The conditions under which a caller may work on the block: any entry
// coupling the block with the rest, a NaN included, and any Jacobian entry
// outside it are seen.
TEST(SqrtFilterAlgebraTest, BlockConditionsSeeEveryCouplingEntry) {
  constexpr int kOffset = error_index::kAttitude;
  constexpr int kSize = kErrorStateSize - kOffset;
  std::mt19937 rng(29);
  const SqrtCovariance split =
      MakeFactor(keelmark_test::RandomSplitCovariance(&rng, kOffset), true, &rng).S;
  struct Coupling {
    int row, col;
    float value;
  };
  for (const Coupling& c : {Coupling{0, 6, 0.f}, Coupling{5, 15, 0.f}, Coupling{2, 9, 0.f},
                            Coupling{3, 12, std::numeric_limits<float>::quiet_NaN()}}) {
    SqrtCovariance S = split;
    S(c.row, c.col) = c.value == 0.f ? 1e-30f : c.value;
    EXPECT_FALSE((FactorIsSplitAround<kOffset, kSize>(S))) << c.row << ", " << c.col;
  }
  // Entries within the block or within the rest couple nothing.
  SqrtCovariance S = split;
  S(1, 4) = 3.f;
  S(7, 14) = 3.f;
  EXPECT_TRUE((FactorIsSplitAround<kOffset, kSize>(S)));

  Jacobian3 H = Jacobian3::Zero();
  H(0, kOffset) = 1.f;
  H(2, kErrorStateSize - 1) = 1.f;
  EXPECT_TRUE((JacobianIsWithin<kOffset, kSize>(H)));
  H(1, kOffset - 1) = -1e-20f;
  EXPECT_FALSE((JacobianIsWithin<kOffset, kSize>(H)));
}

PoseState PoseWithCovariance(const Matrix16d& P) {
  PoseState pose;
  pose.state << 1, 2, 3, 0.1, -0.2, 0.3, 0, 0, 0, 1, 0.01, -0.02, 0.03, 0.9, 0.1, 0.2, -0.3;
  pose.state.segment<4>(state_index::kAttitude) = Eigen::Vector4d(0.1, -0.3, 0.2, 0.9).normalized();
  EXPECT_TRUE(SetCovariance(&pose, P));
  return pose;
}

TEST(InjectErrorStateTest, MovesErrorIntoStateAndResetsFactor) {
  std::mt19937 rng(3);
  const Matrix16d P = RandomCovariance(&rng);
  for (bool upper : {true, false}) {
    PoseState pose = PoseWithCovariance(P);
    if (!upper) {
      // A factor multiplied by a reset Jacobian before, no longer triangular.
      pose.sqrt_covariance.col(6) += 0.3f * pose.sqrt_covariance.col(7);
      pose.sqrt_covariance_is_upper = false;
    }
    const Matrix16d P_before = GetCovariance(pose);
    const PoseState before = pose;
    Eigen::Matrix<double, 16, 1> dx;
    dx << 0.1, -0.2, 0.3, 0.01, 0.02, -0.03, 0.02, -0.04, 0.06, 1e-3, -2e-3, 3e-3, 0.05, 0.1,
        -0.1, 0.2;
    pose.error_state = dx;
    InjectErrorState(&pose);

    const Eigen::Vector3d h = 0.5 * dx.segment<3>(6);
    const Eigen::Quaterniond dq = Eigen::Quaterniond(1, h.x(), h.y(), h.z()).normalized();
    const Eigen::Vector4d q0 = before.state.segment<4>(state_index::kAttitude);
    const Eigen::Quaterniond q = Eigen::Quaterniond(q0[3], q0[0], q0[1], q0[2]) * dq;
    const Eigen::Vector4d expected_q(q.x(), q.y(), q.z(), q.w());
    EXPECT_TRUE(pose.state.segment<4>(state_index::kAttitude).isApprox(expected_q, 1e-12));
    EXPECT_TRUE(pose.state.head<6>().isApprox(before.state.head<6>() + dx.head<6>(), 1e-12));
    EXPECT_TRUE(pose.state.segment<3>(10).isApprox(before.state.segment<3>(10) + dx.segment<3>(9), 1e-12));
    EXPECT_DOUBLE_EQ(pose.state[13], before.state[13] + dx[12]);
    EXPECT_TRUE(pose.state.tail<3>().isApprox(before.state.tail<3>() + dx.tail<3>(), 1e-12));
    EXPECT_TRUE(pose.error_state.isZero(0));
    // A triangular factor is kept triangular.
    EXPECT_EQ(pose.sqrt_covariance_is_upper, upper);
    if (upper) {
      EXPECT_TRUE(IsUpperTriangular(pose.sqrt_covariance));
    }

    Matrix16d G = Matrix16d::Identity();
    Eigen::Matrix3d skew;
    skew << 0, -h.z(), h.y(), h.z(), 0, -h.x(), -h.y(), h.x(), 0;
    G.block<3, 3>(6, 6) -= skew;
    EXPECT_LT(RelativeError(GetCovariance(pose), G * P_before * G.transpose()), kTol)
        << "upper " << upper;
  }
}

TEST(InjectErrorStateTest, ZeroAndTinyCorrectionsKeepTheFactor) {
  std::mt19937 rng(4);
  const PoseState start = PoseWithCovariance(RandomCovariance(&rng));
  // Half angles below 1.1920929e-06 give an identity reset Jacobian.
  for (double angle : {0.0, 2.2e-6, -2.2e-6}) {
    PoseState pose = start;
    pose.error_state[error_index::kAttitude + 1] = angle;
    InjectErrorState(&pose);
    EXPECT_EQ(pose.sqrt_covariance, start.sqrt_covariance) << angle;
    EXPECT_TRUE(pose.sqrt_covariance_is_upper);
    if (angle == 0.0) {
      EXPECT_EQ(pose.state, start.state);
    }
  }
}

TEST(InjectErrorStateTest, InclinationIsClampedAtEightyFiveDegrees) {
  struct Case {
    double start, correction, expected;
  };
  const Case cases[] = {{1.4, 0.2, 1.4835298642}, {-1.4, -0.2, -1.4835298642}, {1.0, 0.3, 1.3}};
  for (const Case& c : cases) {
    PoseState pose;
    pose.state[state_index::kMagInclination] = c.start;
    pose.error_state[error_index::kMagInclination] = c.correction;
    InjectErrorState(&pose);
    EXPECT_DOUBLE_EQ(pose.state[state_index::kMagInclination], c.expected);
  }
}

TEST(SetCovarianceTest, RejectsMatricesWithoutCholeskyFactor) {
  std::mt19937 rng(9);
  const Matrix16d P = RandomCovariance(&rng);
  PoseState pose = PoseWithCovariance(P);
  EXPECT_TRUE(IsUpperTriangular(pose.sqrt_covariance));
  EXPECT_TRUE(pose.sqrt_covariance_is_upper);
  EXPECT_LT(RelativeError(GetCovariance(pose), P), 1e-6);

  pose.sqrt_covariance_is_upper = false;
  const SqrtCovariance kept = pose.sqrt_covariance;
  Matrix16d indefinite = P;
  indefinite(4, 4) = -1.0;
  Matrix16d not_finite = P;
  not_finite(2, 2) = std::numeric_limits<double>::quiet_NaN();
  for (const Matrix16d& bad : {indefinite, not_finite, Matrix16d(Matrix16d::Zero())}) {
    EXPECT_FALSE(SetCovariance(&pose, bad));
    EXPECT_EQ(pose.sqrt_covariance, kept);
    EXPECT_FALSE(pose.sqrt_covariance_is_upper);
  }
}

}  // namespace
}  // namespace common
}  // namespace motion
