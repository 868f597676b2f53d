/**
 * Java API of libkeelmark, an orientation estimator for accelerometer, gyroscope and
 * magnetometer samples.
 *
 * <p>{@link com.quorvane.location.tenebrel.keelmark.NativeJniWrapper} holds the native methods
 * as the library exports them; {@link com.quorvane.location.tenebrel.keelmark.KeelmarkEstimator}
 * is a small facade over them that owns one estimator. Configuration and trace metadata are
 * protobuf messages of the package {@code com.quorvane.location.tenebrel.keelmark.proto}, built
 * with protobuf-java and handed over as bytes.
 */
package com.quorvane.location.tenebrel.keelmark;
