package com.quorvane.location.tenebrel.keelmark;

/** Native helpers of the tests (libkeelmark_test_support.so). */
final class NativeTestSupport {
  static {
    System.load(System.getProperty("keelmark.test_support"));
  }

  private NativeTestSupport() {}

  /** Redirects standard error, where the host log library writes, into a temporary file. */
  static native boolean startLogCapture();

  /** Restores standard error and returns what was written meanwhile. */
  static native String stopLogCapture();

  /** Polls the calling thread's looper once; -100 without the platform library. */
  static native int pollLooper(int timeoutMs);
}
