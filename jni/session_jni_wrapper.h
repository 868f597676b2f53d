// One estimator as the Java side sees it: owns the Android session, keeps
// the latest pose and calibration for the Java queries and turns session
// callbacks into calls of Java methods.
#ifndef JNI_SESSION_JNI_WRAPPER_H_
#define JNI_SESSION_JNI_WRAPPER_H_

#include <jni.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "motion/api/internal/android_session_impl.h"
#include "motion/api/internal/sensor_data_provider_interface.h"
#include "motion/common/calibration_data.h"
#include "motion/common/measurement_data.h"
#include "motion/common/published_pose.h"
#include "motion/proto/estimator_configuration.h"
#include "motion/proto/trace_metadata.h"

namespace keelmark_jni {

// Names and JNI signatures of the Java methods the callbacks call.
struct JniCallbackNames {
  const char* filter_reinit_name = "onFilterReInit";
  const char* filter_reinit_signature = "(J)V";
  const char* pose_name = "onPoseUpdate";
  const char* pose_signature = "()V";
  const char* pose_rate_name = "onPoseRateChange";
  const char* pose_rate_signature = "(F)V";
  const char* calibration_name = "onCalibrationUpdate";
  const char* calibration_signature = "()V";
};

class SessionJniWrapper {
 public:
  // With the platform sensor provider.
  explicit SessionJniWrapper(const motion::proto::InertialEstimatorConfiguration& configuration);
  // With the given provider, which may be null (pushed samples only).
  SessionJniWrapper(std::unique_ptr<motion::api::internal::SensorDataProviderInterface> provider,
                    const motion::proto::InertialEstimatorConfiguration& configuration);
  // Stops a started session; then drops the global references through
  // `env`, the environment of the deleting thread. Callbacks can no longer
  // run when the references go.
  void Destroy(JNIEnv* env);
  ~SessionJniWrapper();
  SessionJniWrapper(const SessionJniWrapper&) = delete;
  SessionJniWrapper& operator=(const SessionJniWrapper&) = delete;

  bool SetupJniCallbacks(JNIEnv* env, jobject callbacks, const JniCallbackNames& names);
  void SetMainThreadJniEnv(JNIEnv* env);
  void SetCallbackThreadJniEnv(JNIEnv* env);

  bool Start();
  void Stop();
  bool IsSupported() { return session_->IsSupported(); }
  bool ConfigureMetadata(const motion::proto::InertialTraceMetadata& metadata) {
    return session_->ConfigureMetadata(metadata);
  }
  bool Add3AxisMeasurement(const motion::common::ThreeAxisSample& sample) {
    return session_->Add3AxisMeasurement(sample);
  }
  bool Add3AxisBias(const motion::common::ThreeAxisSample& sample) {
    return session_->Add3AxisBias(sample);
  }
  void StartSensorLogging() { session_->StartSensorLogging(); }
  void StopSensorLogging() { session_->StopSensorLogging(); }
  bool WriteSensorLogToFile(const std::string& path) {
    return session_->WriteSensorLogToFile(path);
  }

  // Fill a Java pose or calibration object through `env`, the environment
  // of the querying thread.
  bool GetLatestPose(JNIEnv* env, jobject pose);
  // The latest pose without a Java object: `values` gets kPoseValueCount
  // numbers (attitude x, y, z, w; velocity; position; heading error; tilt
  // error) and the result is the pose time, 0 (values untouched) before the
  // first pose and after a stop.
  static constexpr int kPoseValueCount = 12;
  int64_t GetLatestPoseValues(double values[kPoseValueCount]);
  bool GetLatestCalibration(JNIEnv* env, jobject calibration);
  // A new Java byte array with the debug log, made through `env` (the
  // querying thread's); null before SetCallbackThreadJniEnv.
  jbyteArray GetDebugLog(JNIEnv* env);

 private:
  // Member IDs of a Java class, looked up once and kept together with a
  // global reference to the class, so that an object of another class is
  // looked up afresh instead of being written through foreign IDs.
  struct PoseIds {
    jclass clazz = nullptr;
    jfieldID timestamp = nullptr;
    jfieldID heading_error = nullptr;
    jmethodID set_attitude = nullptr;
    jmethodID set_velocity = nullptr;
    jmethodID set_position = nullptr;
    jfieldID tilt_error = nullptr;
  };
  struct CalibrationIds {
    jclass clazz = nullptr;
    jfieldID timestamp = nullptr;
    jfieldID quality = nullptr;
    jmethodID set_bias = nullptr;
    jmethodID set_sensor_type = nullptr;
  };

  // Look up (or reuse) the IDs for the class of the object and copy them
  // to `ids`; queries may come from several threads.
  bool LookUpPoseIds(JNIEnv* env, jobject pose, PoseIds* ids);
  bool LookUpCalibrationIds(JNIEnv* env, jobject calibration, CalibrationIds* ids);
  // The callback thread's environment when the calling thread is that
  // thread; otherwise null, with an error line. With the provider on its
  // own thread, the calling thread's environment, attaching it to the VM
  // first when needed.
  JNIEnv* CallbackEnv();
  void CallJava(jmethodID method, ...);

  std::unique_ptr<motion::api::internal::AndroidSessionImpl> session_;
  // Whether the start runs the provider on its own worker thread.
  bool start_on_own_thread_ = false;
  std::mutex mutex_;         // start, stop and delete
  std::mutex record_mutex_;  // latest_pose_ and latest_calibration_
  motion::common::PublishedPose latest_pose_;
  motion::common::ThreeAxisCalibrationData latest_calibration_;
  std::atomic<JNIEnv*> main_thread_env_{nullptr};
  std::atomic<JNIEnv*> callback_thread_env_{nullptr};
  std::atomic<JavaVM*> vm_{nullptr};
  jobject callback_object_ = nullptr;
  jmethodID on_pose_update_ = nullptr;
  jmethodID on_pose_rate_change_ = nullptr;
  jmethodID on_filter_reinit_ = nullptr;
  jmethodID on_calibration_update_ = nullptr;
  std::mutex ids_mutex_;  // pose_ids_ and calibration_ids_
  PoseIds pose_ids_;
  CalibrationIds calibration_ids_;
};

}  // namespace keelmark_jni

#endif  // JNI_SESSION_JNI_WRAPPER_H_
