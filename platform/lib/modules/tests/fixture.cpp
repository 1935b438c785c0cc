// A loadable module for the module tests: its entry answers the value it was built with.
extern "C" int FixtureDependency();

extern "C" __attribute__((visibility("default"))) int FixtureEntry() { return FIXTURE_VALUE; }

#ifdef FIXTURE_USES_DEPENDENCY
extern "C" __attribute__((visibility("default"))) int FixtureCallsDependency() { return FixtureDependency(); }
#endif

#ifdef FIXTURE_MISSING_IMPORT
extern "C" int FixtureNowhere();
extern "C" __attribute__((visibility("default"))) int FixtureCallsNowhere() { return FixtureNowhere(); }
#endif
