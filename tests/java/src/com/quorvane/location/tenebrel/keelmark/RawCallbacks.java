package com.quorvane.location.tenebrel.keelmark;

import java.util.ArrayList;
import java.util.List;

/** Callbacks over the bare native methods: each pose is fetched with getLatestPose and kept. */
class RawCallbacks extends EstimatorCallbacks {
  final long handle;
  final List<Pose> poses = new ArrayList<>();
  final List<Calibration> calibrations = new ArrayList<>();
  final List<Long> filterReInits = new ArrayList<>();
  final List<Float> poseRates = new ArrayList<>();

  RawCallbacks(long handle) {
    this.handle = handle;
  }

  @Override
  public void onPoseUpdate() {
    Pose pose = new Pose();
    if (NativeJniWrapper.getLatestPose(handle, pose)) {
      poses.add(pose);
    }
  }

  @Override
  public void onCalibrationUpdate() {
    Calibration calibration = new Calibration();
    if (NativeJniWrapper.getLatestCalibration(handle, calibration)) {
      calibrations.add(calibration);
    }
  }

  @Override
  public void onFilterReInit(long reason) {
    filterReInits.add(reason);
  }

  @Override
  public void onPoseRateChange(float rateHz) {
    poseRates.add(rateHz);
  }

  /** Sets both thread environments to the calling thread and registers a new recorder. */
  static RawCallbacks attach(long handle) {
    NativeJniWrapper.setMainThreadJniEnv(handle);
    RawCallbacks callbacks = new RawCallbacks(handle);
    if (!NativeJniWrapper.registerCallbacks(handle, callbacks)) {
      throw new AssertionError("registerCallbacks failed");
    }
    NativeJniWrapper.setCallbackThreadJniEnv(handle);
    return callbacks;
  }
}
