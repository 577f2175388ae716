// A tiny shared library that the loaded-library tests open.
extern "C" __attribute__((visibility("default"))) int tavix_test_plugin_answer() { return 42; }
