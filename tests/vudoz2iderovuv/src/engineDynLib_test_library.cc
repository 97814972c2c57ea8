// A small shared library that the dynamic-library tests load and unload.
extern "C" __attribute__((visibility("default"))) int engine_dynlib_test_answer() {
  return 42;
}
