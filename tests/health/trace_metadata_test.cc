/*
 * Decodes serialized inertial trace metadata and checks the resulting record, first against fixed
 * cases and then against a large stream of damaged input. The suite setup has a Python tool write
 * the encoded cases into a temporary directory, and each test loads the ones it needs by name, so
 * nothing can be read before setup has run or after teardown has deleted the directory. The same
 * cases also serve as seeds for a mutator whose output goes through decoding, re-encoding and
 * conversion to calibration records.
 */
#include "motion/proto/trace_metadata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "motion/common/calibration_data.h"
#include "motion/proto/message_codec.h"

namespace motion {
namespace proto {
namespace {

using Bytes = std::vector<uint8_t>;

bool DecodeBytes(const Bytes& bytes, InertialTraceMetadata* m) {
  return DecodeTraceMetadata(bytes.data(), bytes.size(), m);
}

// Compares raw bytes, padding included, so this is stricter than checking each field: a count,
// flag or array slot left behind by a partial decode makes it false.
bool IsZeroed(const InertialTraceMetadata& m) {
  static const InertialTraceMetadata kZero{};
  return std::memcmp(&m, &kZero, sizeof(m)) == 0;
}

// Metadata written by the official protobuf library (Debian's python3-protobuf).
class TraceMetadataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/keelmark_metadata_XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The PYTHONPATH prefix applies to this one command only and leaves the test process's own
    // environment alone. A non-zero exit status fails the setup and prints the command.
    const std::string cmd = std::string("PYTHONPATH=") + KM_HEALTH_PYPROTO_DIR +
                            " /usr/bin/python3 " + KM_DEBUG_LOG_TOOL + " metadata " + dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }
  // A missing file is recorded as a failure and yields an empty vector. EXPECT is used because
  // ASSERT needs a function returning void.
  static Bytes Case(const std::string& name) {
    std::ifstream in(dir_ + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(in.is_open()) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    return Bytes(s.begin(), s.end());
  }
  static std::string dir_;
};
std::string TraceMetadataTest::dir_;

TEST_F(TraceMetadataTest, FieldOnlyLeavesGravityAbsent) {
  InertialTraceMetadata m;
  ASSERT_TRUE(DecodeBytes(Case("field_only"), &m));
  EXPECT_FALSE(m.has_gravity_mps2);
  EXPECT_EQ(m.gravity_mps2, 0.0);
  ASSERT_TRUE(m.has_magnetic_field);
  // These values are exact in binary floating point, so they can be compared without a tolerance.
  EXPECT_EQ(m.magnetic_field.field_norm_ut, 48.5);
  EXPECT_EQ(m.magnetic_field.inclination_rad, -0.75);
  EXPECT_EQ(m.magnetic_field.declination_rad, 0.125);
  EXPECT_EQ(m.sensor_calibrations_count, 0u);
}

TEST_F(TraceMetadataTest, FourCalibrationsWithFortyPointsDecodeInOrder) {
  InertialTraceMetadata m;
  ASSERT_TRUE(DecodeBytes(Case("four_calibrations"), &m));
  EXPECT_EQ(m.gravity_mps2, 9.80665);
  EXPECT_FALSE(m.has_magnetic_field);
  ASSERT_EQ(m.sensor_calibrations_count, kMaxTraceCalibrations);
  // The first and last types are both 3, with 1 and 2 between them, so a reordering of the middle
  // entries shows. The array needs an entry for each index below kMaxTraceCalibrations.
  const int expected_types[] = {3, 1, 2, 3};
  for (size_t i = 0; i < kMaxTraceCalibrations; ++i) {
    EXPECT_EQ(m.sensor_calibrations[i].sensor_type, expected_types[i]);
    EXPECT_EQ(m.sensor_calibrations[i].source, 2u);
    EXPECT_EQ(m.sensor_calibrations[i].bias_x, 1.5f);
  }
  const auto& model = m.sensor_calibrations[0].temperature_model;
  ASSERT_TRUE(m.sensor_calibrations[0].has_temperature_model);
  EXPECT_FALSE(m.sensor_calibrations[1].has_temperature_model);
  EXPECT_EQ(model.temperature_sensitivity_z, 0.5f);
  ASSERT_EQ(model.model_points_count, 40u);
  EXPECT_EQ(model.model_points[39].offset_y, 39.f);
  EXPECT_EQ(model.model_points[39].timestamp, 1039u);

  common::ThreeAxisCalibrationData record;
  record.FromProto(m.sensor_calibrations[0]);
  EXPECT_EQ(record.sensor_type(), common::kSensorTypeMagnetometer);
  EXPECT_EQ(record.temperature_model().model_points.size(), 40u);
}

TEST_F(TraceMetadataTest, TooManyElementsFailTheWholeDecode) {
  for (const char* name : {"five_calibrations", "forty_one_points"}) {
    SCOPED_TRACE(name);
    InertialTraceMetadata m;
    // Filling the record with a non-zero pattern proves that the failed decode cleared it, rather
    // than the memory having been zero beforehand.
    std::memset(&m, 0x5a, sizeof(m));
    EXPECT_FALSE(DecodeBytes(Case(name), &m));
    EXPECT_TRUE(IsZeroed(m));
  }
}

TEST_F(TraceMetadataTest, NullArgumentsFail) {
  InertialTraceMetadata m;
  const uint8_t byte = 0x09;
  EXPECT_FALSE(DecodeTraceMetadata(nullptr, 1, &m));
  EXPECT_FALSE(DecodeTraceMetadata(&byte, 1, nullptr));
  // A null pointer with length zero is an empty message, which is valid and gives an all-default
  // record. A null pointer with a non-zero length is an error.
  EXPECT_TRUE(DecodeTraceMetadata(nullptr, 0, &m));
  EXPECT_TRUE(IsZeroed(m));
}

// Arbitrary bytes never crash or read outside the input (which sits in a
// buffer of exactly its size, for the address sanitizer to guard). A failed
// decode leaves the record zeroed; a successful one stays within the limits
// and survives a re-encoding unchanged, and the calibrations convert.
class MetadataMutator {
 public:
  MetadataMutator(std::vector<Bytes> seeds, uint32_t seed) : seeds_(std::move(seeds)), rng_(seed) {}

  // About one input in eight is pure noise of 0 to 63 bytes. The rest are copies of a seed with
  // one to four edits, which stay close enough to real messages to get deep into the decoder. The
  // seed list must not be empty, because its size is used as a divisor.
  Bytes Next() {
    const uint32_t kind = rng_() % 8;
    if (kind == 0) {  // plain random bytes
      Bytes out(rng_() % 64);
      for (auto& b : out) b = static_cast<uint8_t>(rng_());
      return out;
    }
    Bytes out = seeds_[rng_() % seeds_.size()];
    const int edits = 1 + rng_() % 4;
    for (int e = 0; e < edits; ++e) Mutate(&out);
    return out;
  }

 private:
  // Gives an index below the size, or 0 for an empty buffer, which avoids a modulo by zero.
  // Callers that index with the result must check for emptiness themselves, while insert and erase
  // accept 0 as it is.
  size_t Pos(const Bytes& b) { return b.empty() ? 0 : rng_() % b.size(); }

  void Mutate(Bytes* b) {
    static const uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x0a, 0x22, 0x12};
    switch (rng_() % 7) {
      case 0:
        if (!b->empty()) (*b)[Pos(*b)] ^= static_cast<uint8_t>(1u << (rng_() % 8));
        break;
      case 1:
        if (!b->empty()) (*b)[Pos(*b)] = kInteresting[rng_() % sizeof(kInteresting)];
        break;
      case 2:
        b->insert(b->begin() + Pos(*b), 1 + rng_() % 8, static_cast<uint8_t>(rng_()));
        break;
      case 3: {
        const size_t from = Pos(*b);
        // The end is capped at the buffer size. With 10 bytes, from = 6 and a draw of 7, the end
        // would be 14 and becomes 10, so bytes 6 to 9 go. An empty buffer gives an empty range.
        b->erase(b->begin() + from, b->begin() + std::min(b->size(), from + 1 + rng_() % 16));
        break;
      }
      case 4:
        // The new length is below the old one, so a non-empty buffer loses at least its last byte
        // and may end in the middle of a field.
        b->resize(Pos(*b));
        break;
      case 5: {  // repeat a stretch, which may add elements to a repeated field
        const size_t from = Pos(*b);
        const size_t to = std::min(b->size(), from + 1 + rng_() % 120);
        // The copy is required: a vector may not insert a range of its own elements, since growing
        // it can invalidate the source iterators.
        const Bytes stretch(b->begin() + from, b->begin() + to);
        b->insert(b->begin() + Pos(*b), stretch.begin(), stretch.end());
        break;
      }
      default: {  // splice in part of another seed
        const Bytes& other = seeds_[rng_() % seeds_.size()];
        const size_t from = Pos(other);
        b->insert(b->begin() + Pos(*b), other.begin() + from,
                  other.begin() + std::min(other.size(), from + rng_() % 64));
        break;
      }
    }
  }

  std::vector<Bytes> seeds_;
  std::mt19937 rng_;
};

TEST_F(TraceMetadataTest, RandomAndMutatedBytesNeverCrash) {
  MetadataMutator mutator({Case("field_only"), Case("four_calibrations"), Case("five_calibrations"),
                           Case("forty_one_points")},
                          987654321u);
  constexpr int kCases = 200000;
  int decoded = 0;
  for (int i = 0; i < kCases; ++i) {
    const Bytes input = mutator.Next();
    InertialTraceMetadata m;
    if (!DecodeBytes(input, &m)) {
      ASSERT_TRUE(IsZeroed(m)) << "case " << i;
      continue;
    }
    ++decoded;
    ASSERT_LE(m.sensor_calibrations_count, kMaxTraceCalibrations);
    std::string once, twice;
    // The comparison is between two encodings, not with the input, since mutated input may hold
    // fields in an unusual order or fields the record doesn't keep. Comparing bytes also copes
    // with NaN values, which are unequal to themselves.
    ASSERT_TRUE(EncodeMessage(location_tenebrel_keelmark_InertialTraceMetadata_fields, &m, &once));
    InertialTraceMetadata again;
    ASSERT_TRUE(
        DecodeTraceMetadata(reinterpret_cast<const uint8_t*>(once.data()), once.size(), &again));
    ASSERT_TRUE(
        EncodeMessage(location_tenebrel_keelmark_InertialTraceMetadata_fields, &again, &twice));
    ASSERT_EQ(once, twice) << "case " << i;
    for (pb_size_t c = 0; c < m.sensor_calibrations_count; ++c) {
      ASSERT_LE(m.sensor_calibrations[c].temperature_model.model_points_count, 40u);
      common::ThreeAxisCalibrationData record;
      record.FromProto(m.sensor_calibrations[c]);
    }
  }
  // Both outcomes were exercised in quantity.
  EXPECT_GT(decoded, kCases / 50);
  // With 200000 cases the margin is 4000, so between 4001 and 195999 inputs must decode. Outside
  // that range one of the two branches above would hardly be tested.
  EXPECT_LT(decoded, kCases - kCases / 50);
}

}  // namespace
}  // namespace proto
}  // namespace motion
