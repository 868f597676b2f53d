// The shared library a Java application loads. It bundles the whole
// estimation core; the JNI exports live beside this file.
#ifndef JNI_KEELMARK_LIBRARY_H_
#define JNI_KEELMARK_LIBRARY_H_

#define KEELMARK_VERSION_STRING "0.1.0"

extern "C" const char* KeelmarkLibraryVersion();

#endif  // JNI_KEELMARK_LIBRARY_H_
