// What the thread sanitizer is told in every test executable of a thread-sanitizer build.
//
// The C library reads the time zone (tzset, which Qt calls before each local time and QSettings
// calls when it stamps its file) under a lock of its own that the sanitizer cannot see: it sees
// only the zone name's strdup and free, from whichever threads read the zone, and reports them as
// a race. Weak, so a test with suppressions of its own gives its whole list instead.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
    return "race:tzset_internal\n";
}
