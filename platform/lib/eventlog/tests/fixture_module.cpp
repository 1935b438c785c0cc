// A loadable module for the message-table tests; its table (if any) comes from the build.
extern "C" int evfix_value() { return 7; }
