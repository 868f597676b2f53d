// Entry points of the shared library that are not tied to a Java class.
#include "jni/keelmark_library.h"

extern "C" const char* KeelmarkLibraryVersion() { return KEELMARK_VERSION_STRING; }
