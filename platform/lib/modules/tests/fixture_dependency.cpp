// A library another fixture module depends on.
extern "C" __attribute__((visibility("default"))) int FixtureDependency() { return 42; }
