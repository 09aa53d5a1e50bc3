// Fontconfig, which libvips' text rendering loads to draw test pictures,
// keeps its configuration and font cache until the process ends;
// LeakSanitizer would count them against the whole suite. Only allocations
// made inside that library are exempt.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
