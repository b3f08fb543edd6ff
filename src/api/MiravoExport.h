#pragma once

// The library is built with hidden visibility; what carries this is its public face.
#if defined(__GNUC__)
#define MIRAVO_EXPORT __attribute__((visibility("default")))
#else
#define MIRAVO_EXPORT
#endif
