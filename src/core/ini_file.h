#pragma once

// The one place that includes SimpleIni. Every INI file of the program is
// plain ASCII, so CSimpleIniA works on the bytes as they are and none of the
// library's converters (which need ICU) is used. Debian's header keeps the
// template definitions behind SI_IMPLEMENTATION; they are taken from the
// header here, so the program never links the prebuilt library.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>  // IWYU pragma: export
