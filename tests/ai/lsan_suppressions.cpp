// The ONNX Runtime library keeps a few bytes of its own static state that it
// never frees; LeakSanitizer would count them against every suite that loads
// it. Only allocations made inside that library are exempt.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
