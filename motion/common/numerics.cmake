km_library(km_numerics
  SOURCES
    statistics/statistics.cc
    math_utilities.cc
    small_square_sparse_mat.cc
  DEPS km_common Eigen3::Eigen)
