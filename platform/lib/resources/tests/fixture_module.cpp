// A loadable module whose only content is its string table.
extern "C" int resfix_marker() { return 1; }
