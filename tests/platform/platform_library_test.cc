// How the NDK access finds the sensor manager, in a process of its own
// (the platform library is looked up once per process). Built twice:
// against the stand-in of an older platform that lacks the per-package
// getter, and with no platform library at all.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "motion/api/internal/android_session_impl.h"
#include "motion/api/internal/ndk_sensor_data_provider.h"
#include "tests/support/log_capture.h"
#ifdef KEELMARK_STANDIN_LIBRARY
#include "host/android_standin/standin_client.h"
#endif

namespace motion {
namespace api {
namespace internal {
namespace {

using keelmark_test::LogCapture;

#ifdef KEELMARK_STANDIN_LIBRARY
TEST(PlatformLibraryTest, WithoutThePerPackageGetterThePlainOneIsUsed) {
  std::string error;
  keelmark_standin::StandinClient* standin =
      keelmark_standin::StandinClient::Get(KEELMARK_STANDIN_LIBRARY, &error);
  ASSERT_NE(standin, nullptr) << error;
  NdkSensorDataProvider provider;
  std::vector<int32_t> chosen;
  ASSERT_TRUE(provider.GetSupportedSensors({1, 14, 16}, {1, 2, 4}, &chosen));
  const KeelmarkStandinStats stats = standin->Stats();
  EXPECT_EQ(stats.getter, KEELMARK_STANDIN_GETTER_PLAIN);
  EXPECT_STREQ(stats.package_name, "");
}
#else
TEST(PlatformLibraryTest, WithoutPlatformLibraryNothingStarts) {
  proto::InertialEstimatorConfiguration config;
  std::memset(&config, 0, sizeof(config));
  AndroidSessionImpl session(std::make_unique<NdkSensorDataProvider>(), config);
  LogCapture log;
  EXPECT_FALSE(session.IsSupported());
  EXPECT_TRUE(log.Contains("Cannot open libandroid.so"));
  EXPECT_TRUE(log.Contains("Acquire ASensorManager instance failed."));
  EXPECT_TRUE(log.Contains(
      "Cannot get supported sensor list. An error occurred when acquiring NDK sensor manager."));
  EXPECT_FALSE(session.Start(true));
  EXPECT_FALSE(session.has_session());
}
#endif

}  // namespace
}  // namespace internal
}  // namespace api
}  // namespace motion
