package com.quorvane.location.tenebrel.keelmark;

/**
 * Base class of the object given to {@link NativeJniWrapper#registerCallbacks}. The library calls
 * these methods on the thread that delivers samples; each does nothing here, so a subclass
 * overrides only what it needs. An exception thrown by a callback is logged and cleared by the
 * library, and estimation goes on.
 */
public class EstimatorCallbacks {
  /** Creates callbacks that do nothing. */
  public EstimatorCallbacks() {}

  /** A new pose is available through {@link NativeJniWrapper#getLatestPose}. */
  public void onPoseUpdate() {}

  /** A new calibration is available through {@link NativeJniWrapper#getLatestCalibration}. */
  public void onCalibrationUpdate() {}

  /**
   * The rate of poses changed.
   *
   * @param rateHz the new rate, Hz
   */
  public void onPoseRateChange(float rateHz) {}

  /**
   * The filter re-initialised its state.
   *
   * @param reason the value the filter reports with the re-initialisation
   */
  public void onFilterReInit(long reason) {}
}
