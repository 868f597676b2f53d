#!/usr/bin/env bash
# The dynamic symbols that libkeelmark defines: JNI_OnLoad, the native
# methods of NativeJniWrapper and the C++ interface of include/keelmark/,
# nothing else (no nanopb, Eigen or estimator internals an application
# could clash with), and every one of the interface's functions present.
# Usage: library_exports_test.sh LIBRARY
set -euo pipefail
library="$1"
symbols="$(nm -D --defined-only --format=posix -C "$library" | sed -E 's/ [A-Za-z] [0-9a-f]*( [0-9a-f]+)?$//')"
if [ -z "$symbols" ]; then
  echo "library_exports_test: $library defines no dynamic symbols" >&2
  exit 1
fi

session='keelmark::Session::(Create|CreateFromPreset|~Session|ConfigureMetadata|SetMagneticField|OnPose|OnCalibration|OnReinitialization|Push|LatestPose|pose_count)\('
functions='keelmark::(Version|PresetNames|PresetConfiguration|ParseSensorLogLine|SetLogSettings|SensorFromAndroidType|AddCalibrationToMetadata)(\[abi:cxx11\])?\('
allowed="^(JNI_OnLoad|Java_com_quorvane_location_tenebrel_keelmark_NativeJniWrapper_[A-Za-z0-9_]+|${functions}.*|${session}.*)\$"

unexpected="$(grep -Ev "$allowed" <<<"$symbols" || true)"
if [ -n "$unexpected" ]; then
  echo "library_exports_test: $library exports $(wc -l <<<"$unexpected") symbols beyond its interface:" >&2
  head -n 40 <<<"$unexpected" >&2
  exit 1
fi

status=0
for name in JNI_OnLoad \
    Java_com_quorvane_location_tenebrel_keelmark_NativeJniWrapper_newOnlineEstimatorWithConfig \
    keelmark::Version keelmark::PresetNames keelmark::PresetConfiguration \
    keelmark::ParseSensorLogLine keelmark::SetLogSettings keelmark::SensorFromAndroidType keelmark::AddCalibrationToMetadata keelmark::Session::Create \
    keelmark::Session::CreateFromPreset \
    'keelmark::Session::~Session' keelmark::Session::ConfigureMetadata \
    keelmark::Session::SetMagneticField keelmark::Session::OnPose keelmark::Session::OnCalibration \
    keelmark::Session::OnReinitialization keelmark::Session::Push keelmark::Session::LatestPose \
    keelmark::Session::pose_count; do
  if ! grep -Eq "^${name}(\[abi:cxx11\])?(\(|\$)" <<<"$symbols"; then
    echo "library_exports_test: $library does not export $name" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "library_exports_test: $(wc -l <<<"$symbols") symbols, all of the interface"
exit "$status"
