// Path helpers on KoraString.
#pragma once

#include "kora/core/string.h"

// Blanks trimmed from both ends, then trailing "/" removed ("/" alone becomes empty).
void path_cleanup(KoraString* path);
// The cleaned path up to its last "/" (or all of it without one).
void path_extract_dirname(const char* path, KoraString* dirname);
// Cleans `path`, then appends "/" and the suffix stripped of blanks and surrounding "/".
void path_append(KoraString* path, const char* suffix);
// What path_append appends of `suffix`: blanks trimmed from both ends, then "/". Points into
// `suffix`, `*length` bytes long; nothing is allocated (host tools use it too).
const char* path_suffix_span(const char* suffix, size_t* length);
void path_concat(const char* path, const char* suffix, KoraString* out_path);
// A name from outside (an archive, a manifest) stays inside the folder it is joined to: it is
// relative and has no ".." component.
bool path_stays_inside(const char* name);
